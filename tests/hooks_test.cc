/*
 * Checks how the relay's command is put into the hook settings of several agents and taken out
 * again. The first tests run whole-file merges through inChild and look at exit status, printed
 * text, file bytes and modes. The later ones work on parsed documents in memory with installHooks,
 * ourCommands and removeHooks, once for each layout in HookShape. A marker found in a command
 * decides whether a handler is ours, and so whether it is replaced, removed or left alone. The
 * Codex specs are global state that has to be loaded before they are used, which row and managed
 * take care of.
 */
#include "hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "agents.h"
#include "codex.h"
#include "e2e.h"
#include "settings.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using kit::dataFile;
using kit::inChild;
using kit::Outcome;
using kit::statOf;

// Later runs recognise our handler by text inside the command, here the program name, so the
// variable assignment in front of it does not get in the way.
constexpr char kCommand[] = "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook";

// Finds an agent's entry by display name. The reference points into a static list, so callers may
// keep it, or its events, for the rest of the process.
const AgentCli& row(std::string_view displayName) {
  if (codexHookSpecs.empty()) loadCodexHookSpecs();
  // The list is built once, on the first call, so the specs must be loaded before this line:
  // loading them later would not change it.
  static const std::vector<AgentCli> clis = agentClis();
  for (const AgentCli& cli : clis) {
    if (cli.displayName == displayName) return cli;
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so the first entry is returned to
  // give the caller something valid.
  ADD_FAILURE() << displayName;
  return clis.front();
}

// Runs the nested merge with the shared command. Most callers need one event, hence the default of
// Stop.
Outcome nested(const std::string& path, const std::vector<HookEvent>& events = {{"Stop"}},
               const kit::ChildOptions& options = {}) {
  return inChild([&] { return mergeNestedHooks(path, kCommand, events); }, options);
}

Outcome managed(const std::string& path, const kit::ChildOptions& options = {}) {
  // The specs are loaded before inChild, so they are in place when the merge starts there.
  if (codexHookSpecs.empty()) loadCodexHookSpecs();
  return inChild(
      [&] { return mergeManagedHookSet(path, std::string(kCommand) + " --source codex"); },
      options);
}

// ---- Nested merge ----

TEST(HooksNestedMergeTest, CreatesFileAndDirectoriesUnderTheUmask) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/home/.claude/settings.json";
  // The events are given as Stop, then SessionStart, but the file lists SessionStart first because
  // keys are written in sorted order.
  const Outcome first = nested(path, {{"Stop"}, {"SessionStart"}});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  const std::string handler =
      "      {\n"
      "        \"hooks\": [\n"
      "          {\n"
      "            \"command\": \"LANTERNFALL_HOST=host.docker.internal "
      "/usr/local/bin/lanternfall-hook\",\n"
      "            \"type\": \"command\"\n"
      "          }\n"
      "        ]\n"
      "      }\n";
  // The whole text is compared, which fixes the two-space indent, the order of members and the
  // final line feed.
  EXPECT_EQ(e2e::readFile(path), "{\n  \"hooks\": {\n    \"SessionStart\": [\n" + handler +
                                     "    ],\n    \"Stop\": [\n" + handler + "    ]\n  }\n}\n");
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(dir.path() + "/home").st_mode & 07777, 0755u);

  const std::string strict = dir.path() + "/strict/.gemini/settings.json";
  // A umask of 077 removes all group and other bits: 0644 becomes 0600 for the file, and 0755
  // becomes 0700 for the directories made on the way.
  EXPECT_EQ(nested(strict, {{"Stop"}}, {.umask = 077}).status, 0);
  EXPECT_EQ(statOf(strict).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dir.path() + "/strict").st_mode & 07777, 0700u);
}

TEST(HooksNestedMergeTest, MergesIntoHandEditedFileAndIsIdempotent) {
  e2e::TempDir dir;
  const std::string path = dir.write(".claude/settings.json", dataFile("claude-settings.jsonc"));
  ASSERT_EQ(nested(path, row("Claude Code").events).status, 0);
  const std::string once = e2e::readFile(path);
  EXPECT_EQ(once, dataFile("claude-settings.json"));
  // The second merge has to find the handlers left by the first and replace them where they are.
  // Adding them again would change the bytes.
  ASSERT_EQ(nested(path, row("Claude Code").events).status, 0);
  EXPECT_EQ(e2e::readFile(path), once);
}

// This command lacks the marker, and the upper-case variable name does not stand in for it. The
// second run therefore cannot recognise the first run's group and appends another, giving two
// under Stop.
TEST(HooksNestedMergeTest, CommandWithoutMarkerAddsAGroupEachRun) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  auto run = [&] {
    return inChild(
        [&] { return mergeNestedHooks(path, "LANTERNFALL_HOST=h /usr/bin/relay", {{"Stop"}}); });
  };
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(run().status, 0);
  const std::optional<json::Object> doc = readSettingsLenient(path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::objectOrNone(*doc, "hooks")->find("Stop")->asList().size(), 2u);
}

TEST(HooksNestedMergeTest, ReplacesValuesOfTheWrongKind) {
  e2e::TempDir dir;
  // A "hooks" value that is a list or a string is replaced by an object, and a "Stop" that is an
  // object by a list. Replacement goes no further than needed: "k" survives, and so does "Other"
  // with its mixed elements, because that event is not being installed.
  const struct {
    std::string text, compact;
  } cases[] = {
      {R"({"hooks": ["x"], "k": true})",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"C","type":"command"}]}]},"k":true})"},
      {R"({"hooks": "x"})", R"({"hooks":{"Stop":[{"hooks":[{"command":"C","type":"command"}]}]}})"},
      {R"({"hooks": {"Stop": {"a": 1}, "Other": [1, {"x": 2}]}})",
       R"({"hooks":{"Other":[1,{"x":2}],"Stop":[{"hooks":[{"command":"C","type":"command"}]}]}})"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("settings.json", c.text);
    ASSERT_EQ(inChild([&] { return mergeNestedHooks(path, "C", {{"Stop"}}); }).status, 0);
    const std::optional<json::Object> doc = readSettingsLenient(path);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::writeCompact(json::Value(*doc)), c.compact) << c.text;
  }
}

TEST(HooksNestedMergeTest, UnreadableDocumentLeavesFileAlone) {
  e2e::TempDir dir;
  // Empty text, comments alone, a doubled comma, a top-level list and an unclosed object each end
  // the merge with status 1. The bytes must be unchanged, so the file may not be opened for
  // writing until its text has been parsed. Nothing is printed, unlike after a failed write.
  for (const std::string text : {"", "// only comments\n", "{\"a\": [1,,]}", "[]", "{\"a\": 1"}) {
    const std::string path = dir.write("settings.json", text);
    const Outcome outcome = nested(path);
    EXPECT_EQ(outcome.status, 1) << text;
    EXPECT_EQ(outcome.out, "") << text;
    EXPECT_EQ(e2e::readFile(path), text);
  }
}

TEST(HooksNestedMergeTest, ReportsWriteFailures) {
  e2e::TempDir dir;
  // A directory stands where the settings file should be, so opening that path for writing fails,
  // and the message carries both the path and the reason.
  const std::string asDir = dir.path() + "/a/settings.json";
  ASSERT_EQ(::mkdir((dir.path() + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(asDir.c_str(), 0755), 0);
  Outcome outcome = nested(asDir);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "  ✗ Failed to write " + asDir + ": open " + asDir + ": is a directory\n");

  // A file where the directory should be: the directory cannot be made, and the write says so.
  dir.write("file", "x");
  const std::string underFile = dir.path() + "/file/.claude/settings.json";
  outcome = nested(underFile);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "  ✗ Failed to write " + underFile + ": open " + underFile + ": not a directory\n");
  // The file in the way must not be replaced by a directory or emptied.
  EXPECT_EQ(e2e::readFile(dir.path() + "/file"), "x");
}

// ---- Codex managed set ----

TEST(HooksManagedMergeTest, NewFileHoldsExactlyTheManagedSet) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/.codex/hooks.json";
  const Outcome outcome = managed(path);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  // Comparing the whole file catches a surplus event as well as a missing one.
  EXPECT_EQ(e2e::readFile(path), dataFile("codex-hooks-new.json"));
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);

  // A document that is only null is an empty one.
  const std::string null = dir.write("null/hooks.json", "null\n");
  EXPECT_EQ(managed(null).status, 0);
  EXPECT_EQ(e2e::readFile(null), dataFile("codex-hooks-new.json"));
}

TEST(HooksManagedMergeTest, KeepsUsersHooksAndIsIdempotent) {
  e2e::TempDir dir;
  const std::string path = dir.write(".codex/hooks.json", dataFile("codex-hooks.jsonc"));
  ASSERT_EQ(managed(path).status, 0);
  const std::string once = e2e::readFile(path);
  EXPECT_EQ(once, dataFile("codex-hooks.json"));
  // A second run may neither duplicate our handlers nor move the user's, so the result must match
  // the first byte for byte.
  ASSERT_EQ(managed(path).status, 0);
  EXPECT_EQ(e2e::readFile(path), once);
}

// The managed merge reports failure by status alone. A path below a plain file and a path that is
// a directory both give 1 with no text, where the nested merge prints a line for the same
// situations.
TEST(HooksManagedMergeTest, FailuresPrintNothingAndLeaveTheFile) {
  e2e::TempDir dir;
  for (const std::string text : {"", "/* nothing */", "{\"hooks\": {", "[{}]"}) {
    const std::string path = dir.write(".codex/hooks.json", text);
    const Outcome outcome = managed(path);
    EXPECT_EQ(outcome.status, 1) << text;
    EXPECT_EQ(outcome.out, "") << text;
    EXPECT_EQ(e2e::readFile(path), text);
  }
  dir.write("file", "x");
  const Outcome underFile = managed(dir.path() + "/file/.codex/hooks.json");
  EXPECT_EQ(underFile.status, 1);
  EXPECT_EQ(underFile.out, "");
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/d/hooks.json").c_str(), 0755), 0);
  const Outcome isDir = managed(dir.path() + "/d/hooks.json");
  EXPECT_EQ(isDir.status, 1);
  EXPECT_EQ(isDir.out, "");
}

// ---- Install and removal on documents, every shape ----

json::Object doc(std::string_view text) { return e2e::object(text); }

TEST(HooksInstallTest, PermissionRequestWaitsAsLongAsTheRelay) {
  // Claude Code kills a handler without a timeout after ten minutes.
  const std::vector<HookEvent>& events = row("Claude Code").events;
  // The checks on back() and the loop below rely on this event being last in the list.
  ASSERT_EQ(events.back().name, "PermissionRequest");
  // Claude Code counts timeouts in seconds, so 7200 is two hours.
  EXPECT_EQ(events.back().timeout, 7200);
  // The timeout is optional, and this asks for no value at all, not for zero. Writing i + 1 <
  // size() leaves out the last event without subtracting from an unsigned number.
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].timeout) << events[i].name;

  const std::string ours = R"({"command":"/x/lanternfall-hook","type":"command"})";
  // An existing handler of ours is updated, not rebuilt: its command is replaced and a timeout is
  // added if it has none. The third case shows what is kept, as the 30 stays and the missing
  // "type" is not filled in. In the last case the user's group is left as it is and ours follows
  // in a group of its own.
  const struct {
    std::string before, after;
  } cases[] = {
      {"{}", R"([{"hooks":[{"command":"C lanternfall","timeout":7200,"type":"command"}]}])"},
      // Our handler from a setup before the timeout gets it; one the user set stays.
      {R"({"hooks":{"PermissionRequest":[{"hooks":[)" + ours + "]}]}}",
       R"([{"hooks":[{"command":"C lanternfall","timeout":7200,"type":"command"}]}])"},
      {R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"/x/lanternfall-hook","timeout":30}]}]}})",
       R"([{"hooks":[{"command":"C lanternfall","timeout":30}]}])"},
      // A user's own handler keeps having none.
      {R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"./ask.sh"}]}]}})",
       R"([{"hooks":[{"command":"./ask.sh"}]},{"hooks":[{"command":"C lanternfall","timeout":7200,"type":"command"}]}])"},
  };
  for (const auto& c : cases) {
    json::Object document = doc(c.before);
    installHooks(document, HookShape::kNested, "C lanternfall", events, kNestedMarker);
    const json::Object* hooks = json::objectOrNone(document, "hooks");
    ASSERT_NE(hooks, nullptr);
    EXPECT_EQ(json::writeCompact(*hooks->find("PermissionRequest")), c.after) << c.before;
    // Stop is installed by the same call and has no timeout, so the value does not spread to other
    // events.
    EXPECT_EQ(json::writeCompact(*hooks->find("Stop")),
              R"([{"hooks":[{"command":"C lanternfall","type":"command"}]}])");
  }
}

TEST(HooksInstallTest, CursorEntriesAreMergedInPlace) {
  const std::vector<HookEvent> events = {{"stop"}, {"sessionStart"}};
  const std::string command = "/bin/lanternfall-hook --source cursor";
  // In the flat layout the command objects stand directly in an event's list, without groups.
  // "version":1 is added when the member is missing, while an existing 2 or even null is kept.
  // Replacing our old entry keeps its position between the user's entries and its timeout of 30.
  const struct {
    std::string before, after;
  } cases[] = {
      {"{}", R"({"hooks":{"sessionStart":[{"command":"/bin/lanternfall-hook --source cursor"}],)"
             R"("stop":[{"command":"/bin/lanternfall-hook --source cursor"}]},"version":1})"},
      // The user's entries, members, version and other events stay; ours is replaced where it is.
      {R"({"version":2,"other":true,"hooks":{"stop":[{"command":"./audit.sh","timeout":10},"x",)"
       R"({"command":"/old/lanternfall-hook --source cursor","timeout":30},{"command":"./after"}],)"
       R"("afterFileEdit":[{"command":"./fmt"}]}})",
       R"({"hooks":{"afterFileEdit":[{"command":"./fmt"}],)"
       R"("sessionStart":[{"command":"/bin/lanternfall-hook --source cursor"}],)"
       R"("stop":[{"command":"./audit.sh","timeout":10},"x",)"
       R"({"command":"/bin/lanternfall-hook --source cursor","timeout":30},{"command":"./after"}]},)"
       R"("other":true,"version":2})"},
      // A user's hook that merely mentions the product is not ours.
      {R"({"version":1,"hooks":{"stop":[{"command":"~/lanternfall/notify"}]}})",
       R"({"hooks":{"sessionStart":[{"command":"/bin/lanternfall-hook --source cursor"}],)"
       R"("stop":[{"command":"~/lanternfall/notify"},{"command":"/bin/lanternfall-hook --source cursor"}]},)"
       R"("version":1})"},
      {R"({"hooks":"x","version":null})",
       R"({"hooks":{"sessionStart":[{"command":"/bin/lanternfall-hook --source cursor"}],)"
       R"("stop":[{"command":"/bin/lanternfall-hook --source cursor"}]},"version":null})"},
      {R"({"hooks":{"stop":{"command":"x"}}})",
       R"({"hooks":{"sessionStart":[{"command":"/bin/lanternfall-hook --source cursor"}],)"
       R"("stop":[{"command":"/bin/lanternfall-hook --source cursor"}]},"version":1})"},
  };
  for (const auto& c : cases) {
    json::Object document = doc(c.before);
    // The managed marker is narrower than the product name: "~/lanternfall/notify" does not match
    // it, so that hook stays and ours is added after it.
    installHooks(document, HookShape::kFlat, command, events, kManagedMarker);
    EXPECT_EQ(e2e::compact(document), c.after) << c.before;
    // Installing again over the result must change nothing, since our entry is now found and
    // replaced by an equal one.
    installHooks(document, HookShape::kFlat, command, events, kManagedMarker);
    EXPECT_EQ(e2e::compact(document), c.after) << "second run: " << c.before;
  }
}

TEST(HooksInstallTest, TopLevelEventsForDroidsHooksFile) {
  // In this layout the events are members of the document itself, so the "hooks" member is
  // ordinary data here and its empty Stop list is not touched.
  json::Object document =
      doc(R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./check"}]}],)"
          R"("hooks":{"Stop":[]},"Other":[1]})");
  installHooks(document, HookShape::kTopLevel, "/bin/lanternfall-hook --source droid",
               {{"PreToolUse"}, {"Stop"}}, kManagedMarker);
  const std::string ours =
      R"({"hooks":[{"command":"/bin/lanternfall-hook --source droid","type":"command"}]})";
  // Ours gets its own group instead of joining the user's, whose "Bash" matcher would limit when
  // it runs. Upper-case keys sort before "hooks".
  EXPECT_EQ(e2e::compact(document),
            R"({"Other":[1],"PreToolUse":[{"hooks":[{"command":"./check","type":"command"}],)"
            R"("matcher":"Bash"},)" +
                ours + R"(],"Stop":[)" + ours + R"(],"hooks":{"Stop":[]}})");
}

// Realistic settings of each shape, before any setup.
struct ShapeCase {
  // Used in failure messages, to tell apart several cases of the same agent.
  const char* name;
  HookShape shape;
  // A view that does not own its text, so it must refer to something that outlives the case. The
  // cases below pass the marker constants.
  std::string_view marker;
  std::vector<HookEvent> events;
  // JSON text of an object without any handler of ours, because removal has to bring back exactly
  // this document.
  std::string before;
};

// The marker does not follow from the shape: droid's settings.json is nested like Claude Code's
// but uses the managed marker. The "new" cases check that containers made by the install disappear
// again. Cursor's starts with a version already present, because installing would add that member
// to an empty document.
std::vector<ShapeCase> shapeCases() {
  return {
      {"Claude Code", HookShape::kNested, kNestedMarker, row("Claude Code").events,
       R"({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
       R"({"type":"command","command":"./audit.sh","timeout":30}]}],)"
       R"("SubagentStop":[{"hooks":[{"type":"command","command":"notify-send done"}]}]}})"},
      {"Claude Code, new", HookShape::kNested, kNestedMarker, row("Claude Code").events, "{}"},
      {"Codex", HookShape::kManaged, kManagedMarker, row("Codex").events,
       R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"~/bin/log","timeout":10}]}],)"
       R"("PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"~/bin/lint"}]}]}})"},
      {"Codex, new", HookShape::kManaged, kManagedMarker, row("Codex").events, "{}"},
      {"Gemini CLI", HookShape::kNested, kNestedMarker, row("Gemini CLI").events,
       R"({"theme":"Dracula","hooks":{"BeforeTool":[{"matcher":"run_shell_command","hooks":[)"
       R"({"type":"command","command":"./guard.sh"}]}]}})"},
      {"Cursor", HookShape::kFlat, kManagedMarker, row("Cursor").events,
       R"({"version":1,"hooks":{"afterFileEdit":[{"command":"./format.sh","timeout":5}],)"
       R"("stop":[{"command":"./audit.sh"}]}})"},
      {"Cursor, new", HookShape::kFlat, kManagedMarker, row("Cursor").events, R"({"version":1})"},
      {"droid hooks.json", HookShape::kTopLevel, kManagedMarker, row("droid").events,
       R"({"PreToolUse":[{"matcher":"Execute","hooks":[{"type":"command","command":"./guard"}]}]})"},
      {"droid settings.json", HookShape::kNested, kManagedMarker, row("droid").events,
       R"({"model":"claude-opus","hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})"},
      {"droid settings.json, new", HookShape::kNested, kManagedMarker, row("droid").events, "{}"},
  };
}

TEST(HooksRemoveTest, UndoesWhatInstallDid) {
  for (const ShapeCase& c : shapeCases()) {
    const json::Object before = doc(c.before);
    // Works on a copy, so that "before" stays as the reference for the comparison after removal.
    json::Object document = before;
    installHooks(document, c.shape, "/opt/lanternfall-hook --host devbox", c.events, c.marker);
    for (const HookEvent& event : c.events) {
      // Exactly one command per event is expected, so a duplicate fails here as well as a missing
      // one.
      EXPECT_EQ(ourCommands(document, c.shape, event.name, c.marker),
                std::vector<std::string>{"/opt/lanternfall-hook --host devbox"})
          << c.name << " " << event.name;
    }
    // With one handler per event, the number removed equals the number of events.
    EXPECT_EQ(removeHooks(document, c.shape, c.events, c.marker), c.events.size()) << c.name;
    // Compact text has sorted keys and no spacing, so this compares content and list order, not
    // the way the literal was typed.
    EXPECT_EQ(e2e::compact(document), e2e::compact(before)) << c.name;
    for (const HookEvent& event : c.events) {
      EXPECT_TRUE(ourCommands(document, c.shape, event.name, c.marker).empty()) << c.name;
    }
    // Nothing of ours is left, so a second removal must find nothing.
    EXPECT_EQ(removeHooks(document, c.shape, c.events, c.marker), 0u) << c.name;
  }
}

TEST(HooksRemoveTest, RemovesOursAndNothingElse) {
  const std::string ours = R"({"command":"/bin/lanternfall-hook","type":"command"})";
  const std::vector<HookEvent> events = {{"Stop"}, {"PreToolUse"}};
  // Removal clears upwards from what it emptied. With our handler alone under Stop, its group
  // goes, then the Stop list, then "hooks", leaving {}. In the second case the group holding "y"
  // and ours keeps "y", the group holding ours alone goes, and the group that was empty from the
  // start stays. The flat case keeps "x" under Stop but loses PreToolUse altogether.
  const struct {
    HookShape shape;
    std::string before, after;
    // Counts handlers taken out, not groups or events: two in the second case, although both were
    // under PreToolUse.
    size_t removed;
  } cases[] = {
      // A group keeps the user's handler beside ours, and its matcher.
      {HookShape::kNested,
       R"({"hooks":{"Stop":[{"matcher":"x","hooks":[{"command":"./mine"},)" + ours + "]}]}}",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"./mine"}],"matcher":"x"}]}})", 1},
      // What was empty or odd before stays as it was; only what we emptied goes.
      {HookShape::kNested,
       R"({"hooks":{"Stop":[],"PreToolUse":[{"hooks":[]},"x",{"hooks":["y",)" + ours +
           R"(]},{"hooks":[)" + ours + "]}]}}",
       R"({"hooks":{"PreToolUse":[{"hooks":[]},"x",{"hooks":["y"]}],"Stop":[]}})", 2},
      // Events setup never registers are not ours to clean.
      {HookShape::kNested, R"({"hooks":{"SubagentStop":[{"hooks":[)" + ours + "]}]}}",
       R"({"hooks":{"SubagentStop":[{"hooks":[)" + ours + "]}]}}", 0},
      {HookShape::kNested, R"({"hooks":[1],"x":2})", R"({"hooks":[1],"x":2})", 0},
      {HookShape::kNested, R"({"hooks":{"Stop":[{"hooks":[)" + ours + "]}]}}", "{}", 1},
      // The managed set is ours under every event, as setup cleans it.
      {HookShape::kManaged,
       R"({"hooks":{"Custom":[{"hooks":[)" + ours + R"(,{"command":"./keep"}]}],"Empty":[]}})",
       R"({"hooks":{"Custom":[{"hooks":[{"command":"./keep"}]}],"Empty":[]}})", 1},
      {HookShape::kFlat,
       R"({"version":1,"hooks":{"Stop":[)" + ours + R"(,"x"],"PreToolUse":[)" + ours + "]}}",
       R"({"hooks":{"Stop":["x"]},"version":1})", 2},
      {HookShape::kTopLevel,
       R"({"Stop":[{"hooks":[)" + ours + R"(]}],"hooks":{"Stop":[{"hooks":[)" + ours + "]}]}}",
       R"({"hooks":{"Stop":[{"hooks":[)" + ours + "]}]}}", 1},
  };
  for (const auto& c : cases) {
    json::Object document = doc(c.before);
    // Every shape gets the same two events. A nested handler under SubagentStop is therefore left
    // and 0 is returned, while the managed shape also cleans "Custom", which is not in the list.
    // The top-level shape removes the handler under Stop but not the identical one inside "hooks".
    EXPECT_EQ(removeHooks(document, c.shape, events, kManagedMarker), c.removed) << c.before;
    EXPECT_EQ(e2e::compact(document), c.after) << c.before;
  }
}

}  // namespace
}  // namespace lanternfall
