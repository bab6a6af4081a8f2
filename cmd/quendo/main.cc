// quendo: the API server's command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "cmd/quendo/commands.h"

int main(int argc, char** argv) {
  CLI::App app{cmd::kUsage, cmd::kAppName};
  app.set_version_flag("-v,--version", std::string(cmd::kAppName) + " version " + cmd::kVersion,
                       "print the version");

  cmd::StartFlags flags;
  CLI::App* start = app.add_subcommand("start", "Start server");
  start->add_option("-d,--workdir", flags.work_dir, "Working directory")->capture_default_str();
  start
      ->add_option("-c,--config", flags.configs,
                   "Runtime configuration files or directory (relative to workdir, multiple separated by "
                   "commas)")
      ->capture_default_str();
  start->add_option("-s,--static", flags.static_dir, "Static files directory");
  start->add_flag("--daemon", flags.daemon, "Run as a daemon");

  CLI::App* stop = app.add_subcommand("stop", "stop server");

  cmd::StartFlags backup_flags;
  std::string backup_file;
  CLI::App* backup = app.add_subcommand("backup", "Copy the SQLite database while the server runs");
  backup->add_option("-d,--workdir", backup_flags.work_dir, "Working directory")->capture_default_str();
  backup
      ->add_option("-c,--config", backup_flags.configs,
                   "Runtime configuration files or directory (relative to workdir, multiple separated by "
                   "commas)")
      ->capture_default_str();
  backup->add_option("file", backup_file, "The copy to write (replaced once the copy is checked)")
      ->required();
  CLI::App* version = app.add_subcommand("version", "Show version");

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->add_option("command", help_topic, "Command to describe");

  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Usage mistakes: the parser's message, then the help of the app.
    std::cerr << e.what() << "\n\n" << app.help();
    return e.get_exit_code() != 0 ? e.get_exit_code() : 1;
  }

  if (start->parsed()) return cmd::Start(argv[0], flags);
  if (stop->parsed()) return cmd::Stop();
  if (backup->parsed()) return cmd::Backup(backup_flags, backup_file);
  if (version->parsed()) {
    std::printf("%s\n", cmd::kVersion);
    return 0;
  }
  if (help->parsed() && !help_topic.empty()) {
    for (CLI::App* sub : {start, stop, backup, version, help}) {
      if (sub->get_name() == help_topic) {
        std::cout << sub->help(app.get_name());
        return 0;
      }
    }
    std::cerr << "No help topic for '" << help_topic << "'\n";
    return 3;
  }
  // help, or no command at all. (App::help would describe the parsed subcommand.)
  std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  return 0;
}
