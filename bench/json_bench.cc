// Throughput of our JSON reader and compact writer against nlohmann/json on the two inputs that
// matter: one hook payload (read and re-encoded once per event) and a 1 MiB tail of a JSON Lines
// session file (read line by line for Codex titles and turn context). "ours" is the forwarding
// road (json::Document, read and written back), "tree" our value tree (json::parse and
// json::writeCompact, as setup and the status line use it). Prints bytes/s for each and, at the
// end, the ratios to nlohmann per input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_document.h"

namespace {

namespace lj = lanternfall::json;

// A Claude Code permission request as the relay sees it, with a long command, a patch-like
// description and the usual permission suggestions: about 2 KB.
const std::string kPayload = R"({
  "session_id": "5b0f3c2e-8d41-4a7e-9c6b-2f1e0d9a8b7c",
  "transcript_path": "/home/dev/.claude/projects/-home-dev-my-app/5b0f3c2e-8d41-4a7e-9c6b-2f1e0d9a8b7c.jsonl",
  "cwd": "/home/dev/my-app",
  "permission_mode": "default",
  "hook_event_name": "PermissionRequest",
  "tool_name": "Bash",
  "tool_use_id": "toolu_01HqT7x9vKdW3mYb2nZc8RfA",
  "tool_input": {
    "command": "cd /home/dev/my-app && npm ci --no-audit --prefer-offline 2>&1 | tail -n 40 && npm test -- --watch=false --coverage --reporters=default --reporters=jest-junit > /tmp/test-output.log; echo \"exit: $?\"",
    "description": "Install dependencies from the lock file, then run the whole test suite once with coverage and save the report",
    "timeout": 600000,
    "run_in_background": false
  },
  "permission_suggestions": [
    {
      "type": "addRules",
      "rules": [
        {"toolName": "Bash", "ruleContent": "npm ci:*"},
        {"toolName": "Bash", "ruleContent": "npm test:*"}
      ],
      "behavior": "allow",
      "destination": "localSettings"
    },
    {
      "type": "setMode",
      "mode": "acceptEdits",
      "destination": "session"
    },
    {
      "type": "addDirectories",
      "directories": ["/home/dev/my-app/coverage", "/tmp"],
      "destination": "session"
    }
  ],
  "context": {
    "git_branch": "fix/flaky-login-test",
    "recent_files": [
      "src/auth/login.ts",
      "src/auth/__tests__/login.test.ts",
      "src/components/LoginForm.tsx",
      "package.json"
    ],
    "last_prompt": "The login test fails about one run in five on CI with \"Timeout - Async callback was not invoked within the 5000 ms timeout\". Find out why and fix it \u2014 don't just raise the timeout.",
    "model": "claude-sonnet-4-5",
    "cost_usd": 0.4187,
    "duration_ms": 183422,
    "tokens": {"input": 48211, "output": 6120, "cache_read": 391002, "cache_creation": 12877}
  },
  "_source": "claude",
  "_ssh_host": "dev-box",
  "_env": {
    "TERM_PROGRAM": "iTerm.app",
    "TERM_SESSION_ID": "w0t1p0:6F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B",
    "ITERM_SESSION_ID": "w0t1p0:6F8A1C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B",
    "TMUX": "/tmp/tmux-1000/default,2817,0",
    "TMUX_PANE": "%3",
    "KITTY_WINDOW_ID": null,
    "WEZTERM_PANE": null,
    "__CFBundleIdentifier": null
  },
  "_ppid": 28417,
  "_tty": "/dev/pts/3",
  "_hook_version": "1.4.0"
})";

// Realistic Codex session-index and transcript lines, generated to just over 1 MiB and cut to
// the whole lines of the last 1 MiB, as the tail reader hands them over.
std::string makeLinesTail() {
  std::mt19937 random(7);
  const char* words[] = {
      "the",           "login",        "test",         "fails",          "because",
      "timer",         "is",           "mocked",       "after",          "render",
      "\u00e9t\u00e9", "await",        "promise",      "\u2014",         "flaky",
      "retry",         "CI",           "node_modules", "\\\"quoted\\\"", "a<b",
      "x&&y",          "\u65e5\u672c", "\U0001F600",   "path/to/file.ts"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += random() % 9 == 0 ? "\\n" : " ";
      s += words[random() % std::size(words)];
    }
    return s;
  };
  auto uuid = [&] {
    char buf[40];
    const auto part = [&](unsigned mask) { return static_cast<unsigned>(random()) & mask; };
    std::snprintf(buf, sizeof buf, "019a%04x-%04x-7%03x-8%03x-%08x%04x", part(0xFFFF), part(0xFFFF),
                  part(0xFFF), part(0xFFF), part(0xFFFFFFFF), part(0xFFFF));
    return std::string(buf);
  };
  std::string out;
  int second = 0;
  while (out.size() < (1u << 20) + 4096) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2026-11-03T%02d:%02d:%02d.%03dZ", 9 + second / 3600,
                  second / 60 % 60, second % 60, static_cast<int>(random() % 1000));
    second += 1 + random() % 20;
    const std::string stamp = std::string("{\"timestamp\":\"") + ts + "\",";
    switch (random() % 7) {
      case 0:
        out += "{\"id\":\"" + uuid() + "\",\"thread_name\":\"" + sentence(4 + random() % 6) +
               "\",\"updated_at\":\"" + ts + "\"}\n";
        break;
      case 1:
        out += stamp + "\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"" + uuid() +
               "\",\"cwd\":\"/home/dev/my-app\",\"approval_policy\":\"on-request\","
               "\"approvals_reviewer\":\"user\",\"sandbox_policy\":{\"type\":\"workspace-write\","
               "\"writable_roots\":[\"/home/dev/my-app\",\"/tmp\"],\"network_access\":false},"
               "\"permission_profile\":{\"type\":\"managed\"},\"collaboration_mode\":{\"mode\":"
               "\"default\",\"settings\":{\"model\":\"gpt-5.1-codex\",\"reasoning_effort\":"
               "\"medium\"}},\"model\":\"gpt-5.1-codex\",\"summary\":\"auto\"}}\n";
        break;
      case 2:
        out += stamp + "\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"" +
               (random() % 2 ? "user" : "assistant") +
               "\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
               sentence(20 + random() % 200) + "\"}]}}\n";
        break;
      case 3:
        out += stamp +
               "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
               "\"exec_command\",\"arguments\":\"{\\\"cmd\\\":\\\"" +
               sentence(3 + random() % 8) +
               "\\\",\\\"workdir\\\":\\\"/home/dev/my-app\\\",\\\"timeout_ms\\\":120000}\","
               "\"call_id\":\"call_" +
               uuid().substr(0, 12) + "\"}}\n";
        break;
      case 4:
        out += stamp +
               "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
               "\"call_id\":\"call_" +
               uuid().substr(0, 12) + "\",\"output\":\"{\\\"output\\\":\\\"" +
               sentence(30 + random() % 300) +
               "\\\",\\\"metadata\\\":{\\\"exit_code\\\":0,\\\"duration_seconds\\\":1.7}}\"}}\n";
        break;
      case 5:
        out +=
            stamp +
            "\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{"
            "\"total_token_usage\":{\"input_tokens\":" +
            std::to_string(random() % 900000) +
            ",\"cached_input_tokens\":" + std::to_string(random() % 800000) +
            ",\"output_tokens\":" + std::to_string(random() % 40000) +
            ",\"reasoning_output_tokens\":" + std::to_string(random() % 20000) +
            ",\"total_tokens\":" + std::to_string(random() % 1000000) +
            "},\"model_context_window\":272000},\"rate_limits\":{\"primary\":{\"used_percent\":" +
            std::to_string((random() % 10000) / 100.0) +
            ",\"window_minutes\":300,\"resets_in_seconds\":" + std::to_string(random() % 18000) +
            "},\"secondary\":{\"used_percent\":" + std::to_string((random() % 10000) / 100.0) +
            ",\"window_minutes\":10080,\"resets_in_seconds\":" + std::to_string(random() % 604800) +
            "}}}}\n";
        break;
      default:
        out += stamp +
               "\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"" +
               sentence(10 + random() % 80) + "\"}}\n";
        break;
    }
  }
  // Keep the whole lines among the last 1 MiB.
  std::string_view tail(out);
  tail.remove_prefix(tail.size() - (1u << 20));
  tail.remove_prefix(tail.find('\n') + 1);
  return std::string(tail);
}

const std::string& linesTail() {
  static const std::string tail = makeLinesTail();
  return tail;
}

template <typename Each>
void forEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) each(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// Each reads `text` and writes it compact in its own kind of buffer; the size written, 0 when the
// text does not read.
size_t oursRoundTrip(std::string_view text) {
  std::optional<lj::Document> d = lj::Document::parse(text);
  if (!d) return 0;
  std::optional<lanternfall::Bytes> out = d->writeCompact();
  if (!out) return 0;
  benchmark::DoNotOptimize(out->data());
  return out->size();
}

size_t treeRoundTrip(std::string_view text) {
  std::optional<lj::Value> v = lj::parse(text);
  if (!v) return 0;
  std::optional<std::string> out = lj::writeCompact(*v);
  if (!out) return 0;
  benchmark::DoNotOptimize(out->data());
  return out->size();
}

size_t nlohmannRoundTrip(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return 0;
  std::string out = v.dump();
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

template <size_t (*RoundTrip)(std::string_view)>
void payload(benchmark::State& state) {
  if (RoundTrip(kPayload) == 0) state.SkipWithError("payload did not parse");
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(kPayload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}

template <size_t (*RoundTrip)(std::string_view)>
void lines(benchmark::State& state) {
  const std::string& tail = linesTail();
  size_t failed = 0;
  forEachLine(tail, [&](std::string_view line) { failed += RoundTrip(line) == 0; });
  if (failed) state.SkipWithError("a line did not parse");
  for (auto _ : state) {
    forEachLine(tail, [](std::string_view line) { benchmark::DoNotOptimize(RoundTrip(line)); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tail.size()));
}

BENCHMARK(payload<oursRoundTrip>)->Name("payload_2k/ours");
BENCHMARK(payload<treeRoundTrip>)->Name("payload_2k/tree");
BENCHMARK(payload<nlohmannRoundTrip>)->Name("payload_2k/nlohmann");
BENCHMARK(lines<oursRoundTrip>)->Name("jsonl_1mib/ours");
BENCHMARK(lines<treeRoundTrip>)->Name("jsonl_1mib/tree");
BENCHMARK(lines<nlohmannRoundTrip>)->Name("jsonl_1mib/nlohmann");

// Prints as usual and remembers bytes/s per benchmark for the closing ratios (the median when
// --benchmark_repetitions asks for several runs).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()].push_back(it->second.value);
    }
  }
  double rate(const std::string& name) {
    std::vector<double>& all = rates_[name];
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ninputs: payload %zu bytes, JSON Lines tail %zu bytes\n", kPayload.size(),
              linesTail().size());
  for (const char* input : {"payload_2k", "jsonl_1mib"}) {
    const double ours = reporter.rate(std::string(input) + "/ours");
    const double tree = reporter.rate(std::string(input) + "/tree");
    const double theirs = reporter.rate(std::string(input) + "/nlohmann");
    if (ours > 0 && tree > 0 && theirs > 0) {
      std::printf(
          "%s: ours %.1f MB/s, tree %.1f MB/s, nlohmann %.1f MB/s, ratio ours/nlohmann %.2f, "
          "tree/nlohmann %.2f\n",
          input, ours / 1e6, tree / 1e6, theirs / 1e6, ours / theirs, tree / theirs);
    }
  }
  benchmark::Shutdown();
  return 0;
}
