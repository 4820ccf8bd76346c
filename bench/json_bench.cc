// Throughput of our JSON reader and compact writer against nlohmann/json on the inputs that
// matter: one hook payload (read and re-encoded once per event), a 1 MiB tool result (the heavy
// events), and a 1 MiB tail of a JSON Lines session file (read line by line for Codex titles and
// turn context). "ours" is the forwarding
// road (json::Document, read and written back whole), "ours_streamed" the same written through
// the small window the relay sends a large record with, "tree" our value tree (json::parse and
// json::writeCompact, as setup and the status line use it). Prints bytes/s for each and, at the
// end, the ratios to nlohmann per input. A whole 1 MiB output takes fresh pages in every round,
// as the allocator hands large blocks back; on virtual machines, where the first touch of a page
// is dear, that cost can outweigh the reading and writing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// A 1 MiB tool result as the start-up benchmark builds it: an edit's original file (tab-indented
// source with quotes and backslashes, < > &, and comments in several languages) and its patch,
// thousands of short lines, in a Claude Code PostToolUse event.
std::string makeToolResult() {
  std::mt19937 random(7);
  const char* names[] = {"items", "count", "entry",  "options", "render",
                         "value", "index", "result", "payload", "session"};
  const char* templates[] = {
      R"(import { %a, %b } from "./%a";)",
      R"(export function %a(%b: Array<%c>, opts: Options = {}): string {)",
      R"(const %a: Map<string, %c> = new Map();)",
      R"(for (const %a of %b) {)",
      R"(if (%a.length > 0 && %b <= limit) {)",
      R"(out.push(`<li class="${%a.kind}">${escape(%b.name)}</li>`);)",
      R"(throw new Error("unexpected \"%a\" in %b: " + %c);)",
      R"(const path = "C:\\Users\\dev\\%a\\%b.ts";)",
      R"(return %a.join("\n");)",
      "// %a: \xC3\x9C"
      "bersicht der Eintr\xC3\xA4ge \xE2\x80\x94 "
      "\xE9\xA0\x85\xE7\x9B\xAE\xE3\x81\xAE\xE4\xB8\x80\xE8\xA6\xA7\xE3\x82\x92\xE8\xBF\x94\xE3\x81"
      "\x99",
      "/* na\xC3\xAFve caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9: %b \xE2\x86\x92 %c */",
      "log(`\xE2\x9C\x93 %a done in ${ms}ms`);",
      "}",
      "",
      R"(case "%a": return %b ?? %c;)",
      R"(const %a = await fetch(`/api/%b?q=${encodeURIComponent(%c)}&page=${p}`);)",
  };
  auto line = [&] {
    std::string out;
    const std::string t = templates[random() % std::size(templates)];
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= 'a' && t[i + 1] <= 'c') {
        std::string name = names[random() % std::size(names)];
        if (t[i + 1] == 'c') name[0] = static_cast<char>(name[0] - 'a' + 'A');
        out += name;
        ++i;
      } else {
        out += t[i];
      }
    }
    return out;
  };
  auto quoted = [](std::string_view raw) {
    std::string out = "\"";
    for (const char c : raw) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          out += c;
      }
    }
    return out + "\"";
  };
  std::vector<std::string> lines;
  size_t size = 0;
  int depth = 0;
  while (size < 560'000) {
    const std::string l = line();
    if (l == "}" || (depth > 2 && random() % 10 < 3)) depth = std::max(0, depth - 1);
    lines.push_back(std::string(static_cast<size_t>(depth), '\t') + l);
    if (!l.empty() && l.back() == '{') depth = std::min(depth + 1, 4);
    size += lines.back().size() + 1;
  }
  std::string body;
  for (const std::string& l : lines) body += l + "\n";
  std::string patch = "[";
  for (size_t i = 0; patch.size() < 440'000; i += 37) {
    if (patch.size() > 1) patch += ',';
    patch += "{\"oldStart\":" + std::to_string(i + 1) +
             ",\"oldLines\":4,\"newStart\":" + std::to_string(i + 1) +
             ",\"newLines\":8,\"lines\":[";
    for (size_t k = 0; k < 8; ++k) {
      if (k) patch += ',';
      patch += quoted(std::string(1, " -+"[k % 3]) + lines[(i + k) % lines.size()]);
    }
    patch += "]}";
  }
  patch += "]";
  return R"({"session_id":"5b0f3c2e-8d41-4a7e-9c6b-2f1e0d9a8b7c","transcript_path":)"
         R"("/home/dev/.claude/projects/-home-dev-my-app/5b0f3c2e.jsonl","cwd":"/home/dev/my-app",)"
         R"("permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Edit",)"
         R"("tool_input":{"file_path":"/home/dev/my-app/src/render.ts","old_string":)" +
         quoted(lines[10]) + R"(,"new_string":)" + quoted(lines[11]) +
         R"(},"tool_response":{"filePath":"/home/dev/my-app/src/render.ts","oldString":)" +
         quoted(lines[10]) + R"(,"newString":)" + quoted(lines[11]) + R"(,"originalFile":)" +
         quoted(body) + R"(,"structuredPatch":)" + patch +
         R"(,"userModified":false,"replaceAll":false},"tool_use_id":"toolu_01HqT7x9vKdW3mYb2nZc8RfA"})";
}

const std::string& toolResult() {
  static const std::string text = makeToolResult();
  return text;
}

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

// The relay's own way with a large record: written as it is sent, through its small window, to a
// sink that copies each piece on as a socket does (here into a scratch buffer used again).
size_t oursStreamedRoundTrip(std::string_view text) {
  std::optional<lj::Document> d = lj::Document::parse(text);
  if (!d) return 0;
  static char scratch[64 << 10];
  size_t written = 0;
  const bool ok = d->writeCompact([&](std::string_view piece) {
    for (size_t at = 0; at < piece.size(); at += sizeof scratch) {
      std::memcpy(scratch, piece.data() + at, std::min(sizeof scratch, piece.size() - at));
      benchmark::ClobberMemory();
    }
    written += piece.size();
    return true;
  });
  return ok ? written : 0;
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
void tool(benchmark::State& state) {
  const std::string& text = toolResult();
  if (RoundTrip(text) == 0) state.SkipWithError("tool result did not parse");
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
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
BENCHMARK(tool<oursRoundTrip>)->Name("tool_1mib/ours");
BENCHMARK(tool<oursStreamedRoundTrip>)->Name("tool_1mib/ours_streamed");
BENCHMARK(tool<treeRoundTrip>)->Name("tool_1mib/tree");
BENCHMARK(tool<nlohmannRoundTrip>)->Name("tool_1mib/nlohmann");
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
  std::printf("\ninputs: payload %zu bytes, tool result %zu bytes, JSON Lines tail %zu bytes\n",
              kPayload.size(), toolResult().size(), linesTail().size());
  for (const char* input : {"payload_2k", "tool_1mib", "jsonl_1mib"}) {
    const double ours = reporter.rate(std::string(input) + "/ours");
    const double tree = reporter.rate(std::string(input) + "/tree");
    const double theirs = reporter.rate(std::string(input) + "/nlohmann");
    if (ours > 0 && tree > 0 && theirs > 0) {
      std::printf(
          "%s: ours %.1f MB/s, tree %.1f MB/s, nlohmann %.1f MB/s, ratio ours/nlohmann %.2f, "
          "tree/nlohmann %.2f\n",
          input, ours / 1e6, tree / 1e6, theirs / 1e6, ours / theirs, tree / theirs);
    }
    const double streamed = reporter.rate(std::string(input) + "/ours_streamed");
    if (streamed > 0 && theirs > 0) {
      std::printf("%s: ours streamed %.1f MB/s, ratio ours streamed/nlohmann %.2f\n", input,
                  streamed / 1e6, streamed / theirs);
    }
  }
  benchmark::Shutdown();
  return 0;
}
