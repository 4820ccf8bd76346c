#!/usr/bin/env python3
"""Writes the benchmark payloads to DIR, built on FIXTURE (a Claude hook event):
  small.json      a realistic ~2 KB event
  large.json      a 1 MiB event holding one plain string
  tool.json       a 1 MiB tool result: an edit's original file (tab-indented source with escaped
                  quotes and backslashes, < > &, and comments in several languages) and its patch,
                  thousands of short lines
  tool100k.json   the same at 100 KB, the usual size of a tool result
  read.json       a 1 MiB file read: Python source as the Read tool returns it, about one escape
                  in ten bytes, some non-ASCII text, no < > &
The same bytes every run (fixed seeds).
  bench/payloads.py DIR FIXTURE"""
import json, random, re, sys
work, fixture = sys.argv[1], sys.argv[2]
base = json.load(open(fixture))
base["hook_event_name"] = "PostToolUse"
base["tool_response"] = {"stdout": "PASS src/login.test.ts\n" * 60, "stderr": "", "interrupted": False}
small = json.dumps(base)
open(work + "/small.json", "w").write(small)
base["tool_response"]["stdout"] = "x" * (1 << 20)
large = json.dumps(base)
open(work + "/large.json", "w").write(large)

names = ["items", "count", "entry", "options", "render", "value", "index", "result", "payload", "session"]

def source(templates, indent, size):
    lines, total, depth = [], 0, 0
    while total < size:
        line = random.choice(templates).format(
            a=random.choice(names), b=random.choice(names), c=random.choice(names).title())
        if line == "}" or (depth > 2 and random.random() < 0.3):
            depth = max(0, depth - 1)
        lines.append(indent * depth + line)
        if line.endswith("{") or line.endswith(":"):
            depth = min(depth + 1, 4)
        total += len(lines[-1].encode()) + 1
    return lines

def write(name, event):
    text = json.dumps(event, ensure_ascii=False, separators=(",", ":")).encode()
    open(f"{work}/{name}.json", "wb").write(text)
    escapes = len(re.findall(rb"\\.", text))
    markup = sum(text.count(c) for c in b"<>&")
    print(f"  {name}: {len(text)} bytes, {escapes} escapes, "
          f"{sum(b >= 0x80 for b in text)} non-ASCII bytes, {markup} < > &")

def tool_result(body_size, patch_size):
    templates = [
        'import {{ {a}, {b} }} from "./{a}";',
        'export function {a}({b}: Array<{c}>, opts: Options = {{}}): string {{',
        'const {a}: Map<string, {c}> = new Map();',
        'for (const {a} of {b}) {{',
        'if ({a}.length > 0 && {b} <= limit) {{',
        'out.push(`<li class="${{{a}.kind}}">${{escape({b}.name)}}</li>`);',
        'throw new Error("unexpected \\"{a}\\" in {b}: " + {c});',
        'const path = "C:\\\\Users\\\\dev\\\\{a}\\\\{b}.ts";',
        'return {a}.join("\\n");',
        '// {a}: Übersicht der Einträge — 項目の一覧を返す',
        '/* naïve café résumé: {b} → {c} */',
        'log(`✓ {a} done in ${{ms}}ms`);',
        '}}',
        '',
        'case "{a}": return {b} ?? {c};',
        'const {a} = await fetch(`/api/{b}?q=${{encodeURIComponent({c})}}&page=${{p}}`);',
    ]
    lines = source(templates, "\t", body_size)
    body = "\n".join(lines) + "\n"
    patch, i = [], 0
    while len(json.dumps(patch, ensure_ascii=False).encode()) < patch_size:
        chunk = lines[i % len(lines):i % len(lines) + 8]
        patch.append({"oldStart": i + 1, "oldLines": 4, "newStart": i + 1, "newLines": 8,
                      "lines": [(" ", "-", "+")[k % 3] + l for k, l in enumerate(chunk)]})
        i += 37
    tool = json.load(open(fixture))
    tool.update(hook_event_name="PostToolUse", tool_name="Edit",
                tool_input={"file_path": "/home/dev/my-app/src/render.ts",
                            "old_string": lines[10], "new_string": lines[11]},
                tool_response={"filePath": "/home/dev/my-app/src/render.ts", "oldString": lines[10],
                               "newString": lines[11], "originalFile": body,
                               "structuredPatch": patch, "userModified": False,
                               "replaceAll": False})
    return tool

print("payloads: small", len(small), "bytes, large", len(large), "bytes")
random.seed(7)
write("tool", tool_result(560_000, 440_000))
random.seed(11)
write("tool100k", tool_result(56_000, 44_000))

random.seed(13)
python = [
    'def {a}(self, {b}, *args, **kwargs):',
    '"""Return the {a} of every {b}, or an empty list."""',
    '{a} = {b}.get("{c}", "")',
    'raise ValueError(f"unexpected \\"{{{a}}}\\" in {b}")',
    'path = "C:\\\\Users\\\\dev\\\\{a}\\\\{b}.py"',
    'print(f"{a}:\\t{{{b}}}\\n", end="")',
    'if {a} is None or not {b}:',
    'for {a} in {b}:',
    'return "\\n".join({a})',
    '# {a}: Übersicht der Einträge — 項目の一覧を返す',
    'label = "naïve café — {b}"',
    'self.{a}["{b}"] = {c}({b}, strict=True)',
    'fields = line.rstrip("\\r\\n").split("\\t")',
    'pattern = re.compile(r"^\\s*(\\w+)\\s*=\\s*\\"(.*)\\"$")',
    'log.info("✓ %s done in %d ms", {a}, elapsed)',
    'class {c}({c}Base):',
    '',
    'from .{a} import {b}, {c}',
    'return {{"{a}": {b}, "{b}": {c}}}',
    'sql = "SELECT \\"{a}\\" FROM \\"{b}\\" WHERE \\"{c}\\" = ?"',
    '{a} = {{"{b}": "\\t", "{c}": "\\n"}}',
    'assert {a}.endswith("\\\\"), "{b} must end in a backslash"',
]
code = "\n".join(source(python, "    ", 1_010_000)) + "\n"
read = json.load(open(fixture))
read.update(hook_event_name="PostToolUse", tool_name="Read",
            tool_input={"file_path": "/home/dev/my-app/app/models.py"},
            tool_response={"type": "text", "file": {
                "filePath": "/home/dev/my-app/app/models.py", "content": code,
                "numLines": code.count("\n"), "startLine": 1, "totalLines": code.count("\n")}})
write("read", read)
