/*
 * Checks the logger from its parts up to the whole: level parsing, the two encoders, the sampler,
 * the hook queue, the rotating file and finally InitWithConfig joining them. Recorder stands in
 * for the database behind a hook and can be told to fail or throw. Hook tests call Flush or the
 * cleanup before they look at results, because only the joined writer threads make the recorded
 * entries and printed messages final. Tests that install a global logger put the old one back.
 */
#include "pkg/logging/logging.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "pkg/logging/core.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

// An executor that keeps entries in memory. Exec takes the lock because several writer threads may
// call it at once; the tests read the members without it, after Flush has joined those threads.
struct Recorder : HookExecuter {
  std::mutex mu;
  std::vector<std::string> entries;
  std::map<std::string, std::string> last_extra;
  errors::Err fail;
  bool throw_on_exec = false;
  int throws_left = 0;  // the first entries that throw
  bool closed = false;
  errors::Err Exec(const std::map<std::string, std::string>& extra, std::string_view entry) override {
    if (throw_on_exec) throw std::runtime_error("boom");
    std::lock_guard lock(mu);
    // Each throw uses up one count, so with 2 the first two entries are lost and the third is
    // stored. throw_on_exec has no such end.
    if (throws_left > 0) {
      --throws_left;
      throw std::runtime_error("bad entry " + std::string(entry));
    }
    if (fail) return fail;
    entries.emplace_back(entry);
    last_extra = extra;
    return {};
  }
  errors::Err Close() override {
    closed = true;
    return {};
  }
};

// Wipes what an earlier process with the same id left, so that tests counting files start from an
// empty directory.
fs::path TempDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("quendo-logging-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Level, ParsesEitherCaseAndRejectsUnknown) {
  struct Case {
    std::string text;
    Level want;
  } cases[] = {{"", Level::kInfo},        {"debug", Level::kDebug}, {"INFO", Level::kInfo},
               {"Warn", Level::kWarn},    {"error", Level::kError}, {"DPANIC", Level::kDPanic},
               {"panic", Level::kPanic},  {"FATAL", Level::kFatal}};
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto l = ParseLevel("verbose");
  ASSERT_FALSE(l.ok());
  // The message quotes the rejected text as a JSON string, hence the inner quotes.
  EXPECT_EQ(l.err().Message(), "unrecognized level: \"verbose\"");
}

// The level is parsed before a file is opened or a logger installed, so there is nothing to clean
// up or restore here.
TEST(Init, UnknownLevelStopsTheStart) {
  LoggerConfig cfg;
  cfg.Level = "verbose";
  CleanupFunc cleanup;
  auto err = InitWithConfig(util::Background(), cfg, nullptr, &cleanup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unrecognized level: \"verbose\"");
}

TEST(Encode, JSONKeysInOrderWithStackAtError) {
  EntryInfo e{Level::kError, std::chrono::system_clock::now(), std::source_location::current(), "boom", "0# frame"};
  std::string out;
  // The two lists are the logger's own fields and those of the call; "a" must come before "n" in
  // the output.
  EncodeJSON(out, e, {String("a", "1")}, {Int("n", 2)}, TimeUnit::kSeconds);
  auto v = boost::json::parse(out).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace", "a", "n"}));
  EXPECT_EQ(v["level"].as_string(), "error");
  // The first 21 characters cover the directory and the file name up to its dot, leaving out the
  // extension and the line number.
  EXPECT_EQ(v["caller"].as_string().subview().substr(0, 21), "logging/logging_test.");
  double ts = v["ts"].to_number<double>();
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(ts, now, 5);
  out.clear();
  EncodeJSON(out, e, {}, {}, TimeUnit::kMillis);
  // The same five seconds of tolerance as above, now in milliseconds.
  EXPECT_NEAR(boost::json::parse(out).as_object()["ts"].to_number<double>(), now * 1000, 5000);
}

TEST(Encode, ConsoleLine) {
  EntryInfo e{Level::kWarn, std::chrono::system_clock::now(), std::source_location::current(), "hello", ""};
  std::string out;
  EncodeConsole(out, e, {String("k", "v")}, {});
  // Tabs separate time, level, caller, message and fields; the time has three decimals and a zone
  // offset without a colon.
  std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\tWARN\tlogging/logging_test\.cc:\d+\thello\t\{"k":"v"\}\n$)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Sampler, FirstHundredThenEveryHundredthPerSecond) {
  Sampler s(100, 100, std::chrono::seconds(1));
  // The first call opens a window that ends at t0 + 1,000,000,000 ns. The loop moves on 1 ns per
  // call and stays inside it, while the last check lies 1 ns past its end.
  int64_t t0 = 1'000'000'000'000;
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += s.Check(Level::kInfo, "same", t0 + i) ? 1 : 0;
  EXPECT_EQ(passed, 109);  // 100, then the 200th, 300th, ... 1000th
  // Another message and another level have their own counters.
  EXPECT_TRUE(s.Check(Level::kInfo, "other", t0));
  EXPECT_TRUE(s.Check(Level::kWarn, "same", t0));
  // The next second starts again.
  EXPECT_TRUE(s.Check(Level::kInfo, "same", t0 + 1'000'000'001));
}

TEST(Hook, ZeroCapacityDiscardsEveryEntry) {
  auto rec = std::make_shared<Recorder>();
  // With a capacity of 0 even the empty queue counts as full, since 0 >= 0, so no writer ever sees
  // an entry.
  auto hook = NewHook(rec, {SetHookMaxJobs(0)});
  testing::internal::CaptureStdout();
  // A dropped entry still reports its full length, here 11 characters; the loss shows only on
  // standard output.
  EXPECT_EQ(hook->Write("{\"msg\":\"x\"}"), 11u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Too many jobs, waiting for queue to be empty, discard\n");
  hook->Flush();
  EXPECT_TRUE(rec->entries.empty());
  EXPECT_TRUE(rec->closed);
}

TEST(Hook, FlushDrainsThenDropsLaterEntries) {
  auto rec = std::make_shared<Recorder>();
  auto hook = NewHook(rec, {SetHookExtra({{"appname", "q"}}), SetHookMaxWorkers(3)});
  // 200 entries fit into the default capacity of 1024, so none is dropped however slow the writers
  // are. Three writers may store them in a different order, which is why only the number is
  // checked.
  for (int i = 0; i < 200; ++i) hook->Write("{\"i\":" + std::to_string(i) + "}");
  hook->Flush();
  EXPECT_EQ(rec->entries.size(), 200u);
  EXPECT_EQ(rec->last_extra.at("appname"), "q");
  EXPECT_TRUE(rec->closed);
  hook->Write("{}");
  // A second Flush returns at once, as the first has already marked the hook closed.
  hook->Flush();
  EXPECT_EQ(rec->entries.size(), 200u);
}

// A returned error and a thrown exception take different paths in the writer and print different
// messages. Flush comes before the output is read because the writer prints from its own thread.
TEST(Hook, WriterErrorsAndFailuresArePrinted) {
  auto rec = std::make_shared<Recorder>();
  rec->fail = errors::New("disk full");
  auto hook = NewHook(rec, {SetHookMaxWorkers(1)});
  testing::internal::CaptureStdout();
  hook->Write("{}");
  hook->Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to write entry: disk full\n");

  auto bad = std::make_shared<Recorder>();
  bad->throw_on_exec = true;
  auto hook2 = NewHook(bad, {SetHookMaxWorkers(1)});
  testing::internal::CaptureStdout();
  hook2->Write("{}");
  hook2->Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recovered from panic in logger hook: boom\n");
}

// A failure of one entry costs that entry only: the writer reports it and goes on.
TEST(Hook, WriterGoesOnAfterAFailure) {
  auto rec = std::make_shared<Recorder>();
  rec->throws_left = 2;
  // A single writer takes entries in queue order, so it is certain that 0 and 1 are the ones that
  // throw and that 2, 3 and 4 are stored in sequence.
  auto hook = NewHook(rec, {SetHookMaxWorkers(1)});
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) hook->Write("{\"i\":" + std::to_string(i) + "}");
  hook->Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Recovered from panic in logger hook: bad entry {\"i\":0}\n"
            "Recovered from panic in logger hook: bad entry {\"i\":1}\n");
  EXPECT_EQ(rec->entries, (std::vector<std::string>{"{\"i\":2}", "{\"i\":3}", "{\"i\":4}"}));
  EXPECT_TRUE(rec->closed);
}

TEST(RotatingFile, RotatesAndKeepsMaxBackups) {
  auto dir = TempDir("rotate");
  RotatingFile f((dir / "app.log").string(), 100, 2);
  // 59 characters and a newline make 60 bytes. A second line would bring the file to 120, past the
  // limit of 100, so each file holds one line.
  std::string line(59, 'x');
  line.push_back('\n');
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(f.Write(line));
  ASSERT_FALSE(f.Close());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Six lines need five rotations, but only two backups stay beside the current file. In the
  // sorted list the backups come first because '-' sorts before '.'.
  ASSERT_EQ(names.size(), 3u);
  std::regex re(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  EXPECT_TRUE(std::regex_match(names[0], re)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], re)) << names[1];
  EXPECT_EQ(names[2], "app.log");
  EXPECT_EQ(ReadFile(dir / "app.log"), line);
  // A write after Close reopens the file (and rotates it, still keeping two backups).
  ASSERT_FALSE(f.Write(line));
  EXPECT_EQ(ReadFile(dir / "app.log"), line);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  fs::remove_all(dir);
}

TEST(RotatingFile, KeepsAllBackupsWhenZero) {
  auto dir = TempDir("rotate-all");
  RotatingFile f((dir / "app.log").string(), 10, 0);
  // Ten bytes just fill the limit of 10 without passing it; the next write would make 20 and
  // rotates. Five writes leave four backups and the current file.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(f.Write("0123456789"));
  (void)f.Close();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);
  fs::remove_all(dir);
}

TEST(Init, FileOutputHooksByLevelAndCleanup) {
  auto dir = TempDir("init");
  LoggerConfig cfg;
  cfg.File.Enable = true;
  // The directory "sub" does not exist yet, so opening the log file has to create it.
  cfg.File.Path = (dir / "sub" / "app.log").string();
  HookConfig hc;
  hc.Enable = true;
  hc.Level = "error";
  hc.Type = "rec";
  cfg.Hooks.push_back(hc);
  HookConfig off = hc;
  off.Enable = false;
  cfg.Hooks.push_back(off);
  auto rec = std::make_shared<Recorder>();
  int calls = 0;
  HookFactory factory = [&](const util::Context&, const HookConfig&, std::shared_ptr<Hook>* out) {
    ++calls;
    *out = NewHook(rec);
    return errors::Err();
  };
  auto old = L();
  CleanupFunc cleanup;
  ASSERT_FALSE(InitWithConfig(util::Background(), cfg, factory, &cleanup));
  // Two hook records, but the disabled one never reaches the factory.
  EXPECT_EQ(calls, 1);

  auto ctx = util::NewTag(util::NewTraceID(util::Background(), "T"), "request");
  Context(ctx)->Info("hello", {String("k", "v")});
  Context(ctx)->Error("bad", {Int("n", 1)});
  // Not sampled: the file gets every entry.
  for (int i = 0; i < 150; ++i) L()->Info("same");
  cleanup();
  // The hook's level is error, so of the 152 entries logged it gets only "bad".
  ASSERT_EQ(rec->entries.size(), 1u);
  auto entry = boost::json::parse(rec->entries[0]).as_object();
  EXPECT_EQ(entry["level"].as_string(), "error");
  EXPECT_EQ(entry["msg"].as_string(), "bad");
  EXPECT_EQ(entry["trace_id"].as_string(), "T");
  EXPECT_EQ(entry["tag"].as_string(), "request");
  EXPECT_TRUE(entry.contains("stacktrace"));
  // Present-day time is above 1e12 in milliseconds but only in the billions in seconds, so this
  // bound and the 1e11 below tell the two units apart.
  EXPECT_GT(entry["ts"].to_number<double>(), 1e12);  // milliseconds

  std::string text = ReadFile(cfg.File.Path);
  size_t lines = std::count(text.begin(), text.end(), '\n');
  // "hello", "bad" and 150 times "same"; with sampling on, 50 of the repeats would be missing.
  EXPECT_EQ(lines, 152u);
  auto first = boost::json::parse(text.substr(0, text.find('\n'))).as_object();
  EXPECT_EQ(first["msg"].as_string(), "hello");
  EXPECT_EQ(first["k"].as_string(), "v");
  EXPECT_LT(first["ts"].to_number<double>(), 1e11);  // seconds

  // After the clean-up the hook stores nothing, while the file reopens.
  L()->Error("after");
  EXPECT_EQ(rec->entries.size(), 1u);
  SetGlobal(old);
  fs::remove_all(dir);
}

// The factory's error comes back unchanged and before SetGlobal, so the global logger needs no
// restoring.
TEST(Init, HookFactoryErrorStopsTheStart) {
  LoggerConfig cfg;
  HookConfig hc;
  hc.Enable = true;
  cfg.Hooks.push_back(hc);
  CleanupFunc cleanup;
  auto err = InitWithConfig(
      util::Background(), cfg,
      [](const util::Context&, const HookConfig&, std::shared_ptr<Hook>*) { return errors::New("no db"); },
      &cleanup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no db");
}

}  // namespace
}  // namespace logging
