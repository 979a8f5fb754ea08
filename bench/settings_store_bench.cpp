// Loading plus saving settings.json against the JSON library's own parse
// plus dump of the same text, for documents of 1 KiB, 1 MiB and 10 MiB whose
// extra size is in foreign members.
//
// BM_LibraryParseDump: ordered_json parse + dump(2) of the text (baseline).
// BM_LoadSaveInMemory: what a load and a save do with the text, without the
//   file: read the record from the text, then make the new text.
// BM_LoadSave: load_sync_settings + save_sync_settings on a real file; the
//   save flushes the file and its directory to the device.
// BM_SaveOneLargeObject/N/D: the save's rewrite of a document whose top-level
//   object holds N foreign members besides "sync" (D = 1: one of the names
//   given twice, which takes the whole-document path); "per_member" is the
//   time per member, which must stay flat as N grows.
// BM_LoadOneLargeObject/N/0: the load of the same document, for comparison.
//
// What a save costs against the library's raw parse and dump, the settings
// lock included (1 KiB document):
// BM_SaveInMemory: what a save does with the text, without the file and the
//   lock: read the stored record, then make the new text.
// BM_LockedSaveInMemory: the same under the settings lock (taken and
//   released each time, the lock file's open and close included).
// BM_LockAlone: taking and releasing the settings lock.
// BM_LibraryParseDumpReplace: the library's parse + dump, the text then
//   written as a save writes it (new file, flush, rename, directory sync).
// BM_Save: save_sync_settings on a real file, lock and durability included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "settings_store/sync_settings_json.h"

namespace {

using settings_store::Document;

settings_store::SyncSettings sample_record() {
  settings_store::SyncSettings s;
  s.state = settings_store::SyncState::kFailing;
  s.remote_url = "https://example.invalid/team/repo.git";
  s.consecutive_failures = 3;
  s.last_failure_ts = "2024-03-01T14:30:02Z";
  s.last_failure_reason = "remote-404";
  s.next_retry_after_ts = "2024-03-01T14:35:02Z";
  return s;
}

// A settings text of about `size` bytes in the written layout: "sync" first,
// then foreign members of every JSON type.
std::string settings_text(std::size_t size) {
  Document doc = Document::object();
  doc["sync"] = settings_store::sync_settings_to_json(sample_record());
  // Objects of at most 64 members: the library's objects look names up one
  // by one, so a single object of 100 000 members would make both sides
  // quadratic and measure only that.
  Document& foreign = doc["editor"];
  foreign = Document::array();
  std::size_t estimate = 600;
  for (int i = 0; estimate < size; ++i) {
    if (i % 64 == 0) foreign.push_back(Document::object());
    Document entry = Document::object();
    entry["title"] = "Caf\xC3\xA9 \"" + std::to_string(i) + "\" \\ tab\t";
    entry["values"] = Document::array({i, -i, i * 0.25, true, nullptr});
    entry["nested"] = Document::object({{"open", i % 2 == 0}, {"n", i}});
    const std::string key = "entry-" + std::to_string(i);
    estimate += settings_store::write_document(entry).size() + key.size() + 8;
    foreign.back()[key] = std::move(entry);
  }
  return settings_store::write_document(doc);
}

void set_size_counters(benchmark::State& state, const std::string& text) {
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_LibraryParseDump(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const Document doc = Document::parse(text);
    std::string out = doc.dump(2);
    benchmark::DoNotOptimize(out);
  }
  set_size_counters(state, text);
}

void BM_LoadSaveInMemory(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto record = settings_store::sync_settings_from_text(text);
    record.consecutive_failures += 1;
    auto out = settings_store::settings_text_with_sync(text, record);
    benchmark::DoNotOptimize(out);
  }
  set_size_counters(state, text);
}

void BM_LoadSave(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  auto dir = platform::create_private_temp_directory("settings-bench-");
  if (!dir) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const auto old_home = platform::get_env("ZUN_HOME");
  (void)platform::set_env("ZUN_HOME", dir->string());
  (void)platform::replace_file_atomically(*dir / "settings.json", text);
  for (auto _ : state) {
    auto record = settings_store::load_sync_settings();
    record.consecutive_failures += 1;
    auto saved = settings_store::save_sync_settings(record);
    if (!saved) state.SkipWithError("save failed");
  }
  set_size_counters(state, text);
  if (old_home) {
    (void)platform::set_env("ZUN_HOME", *old_home);
  } else {
    (void)platform::unset_env("ZUN_HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

// The product home at a fresh temporary directory for a benchmark's length.
class BenchHome {
 public:
  BenchHome() {
    auto dir = platform::create_private_temp_directory("settings-bench-");
    if (dir) dir_ = *dir;
    if (auto old = platform::get_env("ZUN_HOME")) old_ = *old;
    (void)platform::set_env("ZUN_HOME", dir_.string());
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    if (old_) {
      (void)platform::set_env("ZUN_HOME", *old_);
    } else {
      (void)platform::unset_env("ZUN_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

void BM_SaveInMemory(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto stored = settings_store::read_settings_text(text);
    stored.record.consecutive_failures += 1;
    auto out = settings_store::settings_text_with_sync(text, stored.record);
    benchmark::DoNotOptimize(out);
  }
  set_size_counters(state, text);
}

void BM_LockedSaveInMemory(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  BenchHome home;
  const auto lock_path = home.dir() / "settings.json.lock";
  for (auto _ : state) {
    auto lock = platform::FileLock::acquire(lock_path, std::chrono::seconds(5));
    if (!lock) state.SkipWithError("no lock");
    auto stored = settings_store::read_settings_text(text);
    stored.record.consecutive_failures += 1;
    auto out = settings_store::settings_text_with_sync(text, stored.record);
    benchmark::DoNotOptimize(out);
  }
  set_size_counters(state, text);
}

void BM_LockAlone(benchmark::State& state) {
  BenchHome home;
  const auto lock_path = home.dir() / "settings.json.lock";
  for (auto _ : state) {
    auto lock = platform::FileLock::acquire(lock_path, std::chrono::seconds(5));
    if (!lock) state.SkipWithError("no lock");
    benchmark::DoNotOptimize(lock);
  }
}

void BM_LibraryParseDumpReplace(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  BenchHome home;
  const auto file = home.dir() / "settings.json";
  for (auto _ : state) {
    const Document doc = Document::parse(text);
    if (!platform::replace_file_atomically(file, doc.dump(2))) {
      state.SkipWithError("write failed");
    }
  }
  set_size_counters(state, text);
}

void BM_Save(benchmark::State& state) {
  const std::string text =
      settings_text(static_cast<std::size_t>(state.range(0)));
  BenchHome home;
  (void)platform::replace_file_atomically(home.dir() / "settings.json", text);
  settings_store::SyncSettings record = sample_record();
  for (auto _ : state) {
    record.consecutive_failures += 1;
    if (!settings_store::save_sync_settings(record)) {
      state.SkipWithError("save failed");
    }
  }
  set_size_counters(state, text);
}

// A document with "sync" and `members` foreign members in one object; with
// `duplicate`, the last member repeats the first one's name.
std::string one_large_object(std::size_t members, bool duplicate) {
  std::string text = "{\"sync\": {\"state\": \"enabled\"}";
  for (std::size_t i = 0; i < members; ++i) {
    const std::size_t n = duplicate && i + 1 == members ? 0 : i;
    text += ",\n  \"member-" + std::to_string(n) + "\": [" + std::to_string(i) +
            ", \"v\"]";
  }
  text += "\n}";
  return text;
}

void BM_SaveOneLargeObject(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const std::string text = one_large_object(members, state.range(1) != 0);
  const settings_store::SyncSettings record = sample_record();
  for (auto _ : state) {
    auto out = settings_store::settings_text_with_sync(text, record);
    if (!out) state.SkipWithError("the document was refused");
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_member"] =
      benchmark::Counter(static_cast<double>(members),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

// The load of the same document, for comparison: it reads the whole text
// but keeps no names.
void BM_LoadOneLargeObject(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const std::string text = one_large_object(members, state.range(1) != 0);
  for (auto _ : state) {
    auto record = settings_store::sync_settings_from_text(text);
    benchmark::DoNotOptimize(record);
  }
  state.counters["per_member"] =
      benchmark::Counter(static_cast<double>(members),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_LibraryParseDump)->Apply(sizes);
BENCHMARK(BM_LoadSaveInMemory)->Apply(sizes);
BENCHMARK(BM_LoadSave)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_SaveInMemory)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockedSaveInMemory)
    ->Arg(1 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_LockAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LibraryParseDumpReplace)
    ->Arg(1 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Save)->Arg(1 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoadOneLargeObject)
    ->ArgsProduct({{10000, 40000, 160000}, {0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneLargeObject)
    ->ArgsProduct({{10000, 40000, 160000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
