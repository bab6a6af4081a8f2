// quendo: the API server's command line.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <optional>

#include "cmd/quendo/commands.h"

namespace {

// The working directory and configuration options, as start and backup both take them.
void AddConfigOptions(CLI::App* sub, cmd::StartFlags& flags) {
  sub->add_option("-d,--workdir", flags.work_dir, "Working directory")->capture_default_str();
  sub->add_option("-c,--config", flags.configs,
                  "Runtime configuration files or directory (relative to workdir, multiple separated by "
                  "commas)")
      ->capture_default_str();
}

// Parses the command line; an exit status when parsing already ends the program (help,
// version, a usage mistake).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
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
  return std::nullopt;
}

// help [command]: the help of the command named, or of the app.
int Help(CLI::App& app, const std::string& topic) {
  if (topic.empty()) {
    // (App::help would describe the parsed subcommand.)
    std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    return 0;
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_name() == topic) {
      std::cout << sub->help(app.get_name());
      return 0;
    }
  }
  std::cerr << "No help topic for '" << topic << "'\n";
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (request bodies, big answers) stay mapped on their own,
  // so that their memory goes back to the system as soon as they are freed. That is the
  // allocator's starting threshold, but left to itself it raises the threshold after
  // such a free and then serves these blocks from per-thread arenas that keep what was
  // freed: the resident size would no longer follow the request-body budget.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  CLI::App app{cmd::kUsage, cmd::kAppName};
  app.set_version_flag("-v,--version", std::string(cmd::kAppName) + " version " + cmd::kVersion,
                       "print the version");

  cmd::StartFlags flags;
  CLI::App* start = app.add_subcommand("start", "Start server");
  AddConfigOptions(start, flags);
  start->add_option("-s,--static", flags.static_dir, "Static files directory");
  start->add_flag("--daemon", flags.daemon, "Run as a daemon");

  CLI::App* stop = app.add_subcommand("stop", "stop server");

  cmd::StartFlags backup_flags;
  std::string backup_file;
  CLI::App* backup = app.add_subcommand("backup", "Copy the SQLite database while the server runs");
  AddConfigOptions(backup, backup_flags);
  backup->add_option("file", backup_file, "The copy to write (replaced once the copy is checked)")
      ->required();
  CLI::App* version = app.add_subcommand("version", "Show version");

  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->add_option("command", help_topic, "Command to describe");

  app.require_subcommand(0, 1);
  if (auto status = Parse(app, argc, argv)) return *status;

  if (start->parsed()) return cmd::Start(argv[0], flags);
  if (stop->parsed()) return cmd::Stop();
  if (backup->parsed()) return cmd::Backup(backup_flags, backup_file);
  if (version->parsed()) {
    std::printf("%s\n", cmd::kVersion);
    return 0;
  }
  // help, or no command at all.
  return Help(app, help_topic);
}
