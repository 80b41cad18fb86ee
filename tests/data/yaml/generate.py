#!/usr/bin/python3
"""Regenerates the YAML golden vectors (developer tool; the test suite only reads the output).

Run with Debian's python3 and python3-yaml 6.0:  /usr/bin/python3 tests/data/yaml/generate.py

Output files, records separated by lines starting with "=== ":
  load.txt   "=== <name> | typed" or "| text", the YAML input, "--- expect", one line: the value in
             the canonical form below, or "error"
  dump.txt   "=== <name> | sorted" or "| ordered", optionally " unicode", the YAML input (read with safe_load),
             "--- expect", the exact output of yaml.safe_dump(..., default_flow_style=False)

Canonical form: null, bool:true, int:12, float:%.17g (nan, inf, -inf), str:"..", bytes:"..",
date:YYYY-MM-DD, datetime:<isoformat>, [a, b], {k: v}. Text and bytes escape backslash,
double quote and every byte outside 0x20..0x7E as \\xHH of the UTF-8 encoding.
"""
import datetime
import math
import os

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))


def esc(data):
    out = []
    for b in data:
        if b in (0x5C, 0x22) or not 0x20 <= b <= 0x7E:
            out.append("\\x%02X" % b)
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def canon(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool:" + ("true" if v else "false")
    if isinstance(v, int):
        return "int:%d" % v
    if isinstance(v, float):
        if math.isnan(v):
            return "float:nan"
        if math.isinf(v):
            return "float:" + ("inf" if v > 0 else "-inf")
        return "float:%.17g" % v
    if isinstance(v, str):
        return "str:" + esc(v.encode("utf-8", "surrogatepass"))
    if isinstance(v, bytes):
        return "bytes:" + esc(v)
    if isinstance(v, datetime.datetime):
        return "datetime:" + v.isoformat()
    if isinstance(v, datetime.date):
        return "date:" + v.isoformat()
    if isinstance(v, tuple):  # !!omap / !!pairs entries become one-key mappings
        return "{" + canon(v[0]) + ": " + canon(v[1]) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(canon(x) for x in v) + "]"
    if isinstance(v, set):  # !!set becomes a mapping to null, in document order
        raise TypeError("sets are generated separately")
    if isinstance(v, dict):
        return "{" + ", ".join(canon(k) + ": " + canon(x) for k, x in v.items()) + "}"
    raise TypeError(type(v))


LOAD = [
    # name, input
    ("bools", "a: yes\nb: No\nc: ON\nd: off\ne: True\nf: FALSE\ng: y\nh: n\ni: Y\nj: yEs\n"),
    ("nulls", "a: ~\nb: null\nc: Null\nd: NULL\ne:\nf: nULL\n"),
    ("ints", "a: 017\nb: 0o17\nc: 1_000\nd: 1:30\ne: -1:30:15\nf: 0x1F\ng: -0x_1f\nh: 0b1010\n"
             "i: +12\nj: 0\nk: -0\nl: 08\nm: 0:30\nn: 1:60\no: 00\np: 0b\n"),
    ("big ints", "a: 123456789012345678901234567890\nb: -9223372036854775809\n"
                 "c: 9223372036854775807\nd: 0xFFFFFFFFFFFFFFFFFFFF\ne: 1:00:00:00:00:00:00:00:00:00:00:00\n"),
    ("floats", "a: 1.5\nb: 1.0e+5\nc: 1e5\nd: 1e+5\ne: .5\nf: -.inf\ng: .NaN\nh: .Inf\ni: 190:20:30.15\n"
               "j: 1_000.5e+3\nk: 0.\nl: 09.5\nm: +.inf\nn: 1.5E-3\no: .inf.\np: -.5\n"),
    ("timestamps", "a: 2024-01-01\nb: 2024-01-01 10:00:00\nc: 2024-01-01T10:00:00Z\n"
                   "d: 2024-01-01T10:00:00.5+02:00\ne: 2001-12-14t21:59:43.10-05:00\n"
                   "f: 2024-1-1\ng: 2024-1-1 1:02:03\nh: 2024-01-01 10:00:00.1234567 -03:30\n"
                   "i: 2026-03-01T09:05:00Z\nj: 2024-02-29\n"),
    ("bad timestamp", "a: 2023-02-29\n"),
    ("quoted stay text", "a: 'yes'\nb: \"017\"\nc: '1.5'\nd: \"\"\ne: 'null'\nf: \"2024-01-01\"\n"),
    ("explicit tags", "a: !!str 5\nb: !!int \"017\"\nc: !!float 1e5\nd: !!bool \"yes\"\ne: !!null x\n"
                      "f: !!binary aGVsbG8gd29ybGQ=\ng: !!timestamp 2024-1-2\nh: ! 5\ni: !!str yes\n"
                      "j: !!float '3'\n"),
    ("binary block", "b: !!binary |\n  R0lGODlhDAAMAIQAAP//9/X17unp5WZmZgAAAOfn515eXvPz7Y6OjuDg4J+fn5\n"
                     "  OTk6enp56enmlpaWNjY6Ojo4SEhP/++f/++f/++f/++f/++f/++f/++f/++f/+\n"),
    ("bad binary", "b: !!binary 'abc'\n"),
    ("unknown tag", "a: !foo bar\n"),
    ("bad int tag", "a: !!int abc\n"),
    ("set", "s: !!set\n  ? a\n"),
    ("omap", "o: !!omap\n- b: 1\n- a: 2\n"),
    ("merge", "base: &b\n  x: 1\n  y: 2\nother:\n  <<: *b\n  y: 3\n  z: 4\n"),
    ("merge list", "a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nc:\n  <<: [*a, *b]\n  w: 0\n"),
    ("alias", "a: &x [1, 2]\nb: *x\nc: &s text\nd: *s\n"),
    ("keys", "1: a\n2.5: b\ntrue: c\n~: d\n2024-01-01: e\n"),
    ("duplicate keys", "a: 1\nb: 2\na: 3\n"),
    ("nested", "a:\n  b:\n  - 1\n  - c: [x, 'y', {z: null}]\n  d: {}\n  e: []\n"),
    ("block scalars", "l: |\n  one\n  two\nf: >\n  folded\n  text\n\n  para\nk: |+\n  keep\n\nz: end\n"),
    ("unicode", "a: Caf\u00e9\nb: \"\\u2603 \\U0001F600\"\nc: '\u00fc'\n"),
    ("flow", "{a: [1, 2.0, '3'], b: {c: d}}\n"),
    ("scalar root", "just text\n"),
    ("int root", "42\n"),
    ("empty document", ""),
    ("comment only", "# nothing here\n"),
    ("explicit empty document", "---\n"),
    ("explicit end", "a: 1\n...\n"),
    ("two documents", "a: 1\n---\nb: 2\n"),
    ("bad indentation", "a:\n  b: 1\n c: 2\n"),
    ("unclosed flow", "a: [1, 2\n"),
    ("undefined alias", "a: *nope\n"),
    ("duplicate anchor", "a: &x 1\nb: &x 2\n"),
    ("unhashable key", "? [1]\n: 2\n"),
    ("tabs and spaces", "a:   spaced   \nb: 'it''s'\nc: \"tab\\there\"\n"),
    ("special strings", "a: 0o17\nb: 1e5\nc: 1.0.0\nd: 12:30:45.5.5\ne: +\nf: -\ng: .\nh: 0x\ni: _1\n"),
]

# Cases where load_text (every scalar as text) is checked too.
TEXT_CASES = {"bools", "ints", "floats", "timestamps", "explicit tags", "merge", "keys", "nested",
              "empty document", "explicit empty document", "set", "scalar root", "alias"}


def load_record(name, mode, text, loader):
    try:
        v = yaml.load(text, Loader=loader)
        if isinstance(v, dict):
            # !!set values appear as Python sets; write them as mappings to null.
            v = {k: ({x: None for x in s} if isinstance(s, set) else s) for k, s in v.items()}
        expect = canon(v)
    except Exception:  # YAML errors and the value errors of bad dates alike
        expect = "error"
    return "=== %s | %s\n%s--- expect\n%s\n" % (name, mode, text, expect)


DUMP = [
    # name, input, sort_keys, allow_unicode
    ("sorted", "b: 1\na: [1, 2]\nc: {y: 1, x: 2}\n", True, False),
    ("ordered", "b: 1\na: [1, 2]\nc: {y: 1, x: 2}\n", False, False),
    ("quoted lookalikes", "a: 'yes'\nb: '2026-03-01T09:05:00Z'\nc: '017'\nd: '1.0'\ne: 'null'\nf: ''\n"
                          "g: '~'\nh: 'on'\ni: '0o17'\nj: '1e5'\nk: '1:30'\nl: '<<'\nm: '='\nn: 'y'\n"
                          "o: '.inf'\np: '2024-01-01'\nq: 'True'\n", False, False),
    ("non ascii", "a: Caf\u00e9\nb: \u2603\nc: \"\\U0001F600\"\nd: \"\\t tab\"\n", True, False),
    ("non ascii unicode", "a: Caf\u00e9\nb: \u2603\nc: \"\\U0001F600\"\nd: \"caf\\u00e9\\nline\"\n", True, True),
    ("nested", "a:\n  b:\n  - 1\n  - c: [x, {z: null}]\n  - [1, [2, 3]]\n  d: {}\n  e: []\nf: [{}, []]\n",
     True, False),
    ("list root", "- a\n- {b: 1, a: 2}\n- - x\n  - y\n", True, False),
    ("multi line", "a: \"line one\\nline two\"\nb: \"trailing\\n\"\nc: \"\\n\"\nd: \"a\\n\\n\\nb\"\n"
                   "e: \"  leading\"\nf: \"trailing  \"\ng: \"x\\r\\ny\"\nh: \"two\\n  indented\"\n", True, False),
    ("long text", "a: " + " ".join(["word%d" % i for i in range(40)]) + "\n"
                  "b: \"" + " ".join(["quoted%d" % i for i in range(30)]) + "\\n\"\n"
                  "c: '" + "x" * 120 + "'\n"
                  "d: \"" + " ".join(["esc\\u00e9%d" % i for i in range(20)]) + "\"\n"
                  "e: '- " + " ".join(["it''s"] * 30) + "'\n", True, False),
    ("scalars", "n: null\nt: true\nf: false\ni: -42\nbig: 123456789012345678901234567890\n"
                "fl: [1.0, 0.1, 1.5e-5, 12345678.9, 1.0e+16, 1.0e+300, -0.0, .inf, -.inf, .nan, 3.0e-7]\n",
     False, False),
    ("dates", "d: 2024-01-01\ndt: 2024-01-01 10:00:00\ndtz: 2024-01-01T10:00:00Z\n"
              "dtf: 2024-01-01T10:00:00.5+02:00\nneg: 2001-12-14t21:59:43.10-05:30\n", False, False),
    ("binary", "b: !!binary aGVsbG8gd29ybGQ=\nlong: !!binary " + "QUJD" * 40 + "\ne: !!binary ''\n", True, False),
    ("indicators", "a: 'a: b'\nb: 'a #b'\nc: '- x'\nd: '#x'\ne: '*x'\nf: '&x'\ng: '!x'\nh: '%x'\n"
                   "i: '@x'\nj: '`x'\nk: '? x'\nl: '---'\nm: 'x:'\nn: 'a,b'\no: '[x]'\np: '{x}'\n"
                   "q: '|'\nr: '>'\ns: \"\\\"\"\nt: \"'\"\nu: 'a:b'\nv: '-x'\nw: '?x'\n", False, False),
    ("keys", "'yes': 1\n'': 2\n' lead': 3\n? 'multi\n\n  line'\n: 4\n" + "k" * 122 + ": 5\n" + "j" * 123 + ": 6\n",
     False, False),
    ("mixed keys sort", "b: 1\n1: 2\na: 3\n", True, False),
    ("int keys sort", "10: a\n2: b\n-1: c\n", True, False),
    ("text root", "just text\n", True, False),
    ("int root", "5\n", True, False),
    ("null root", "~\n", True, False),
    ("empty map root", "{}\n", True, False),
    ("empty list root", "[]\n", True, False),
    ("quoted root", "'yes'\n", True, False),
    ("literal root", "!!binary aGk=\n", True, False),
    ("special chars", "a: \"bell\\a\"\nb: \"nul\\0\"\nc: \"\\x85nel\"\nd: \"\\u2028ls\"\ne: \"\\uFEFFbom\"\n"
                      "f: \"nb\\u00a0sp\"\ng: \"\\e esc\"\n", True, False),
    ("special chars unicode", "a: \"nel\"\nb: \"\\u2028ls\"\nc: \"\\uFEFFbom\"\nd: \"nb\\u00a0sp\"\n"
                              "e: \"\\U0001F600 smile\"\n", True, True),
    ("set", "s: !!set {b, a}\n", True, False),
]


def main():
    with open(os.path.join(HERE, "load.txt"), "w", encoding="utf-8", newline="\n") as f:
        for name, text in LOAD:
            f.write(load_record(name, "typed", text, yaml.SafeLoader))
            if name in TEXT_CASES:
                f.write(load_record(name, "text", text, yaml.BaseLoader))
    with open(os.path.join(HERE, "dump.txt"), "w", encoding="utf-8", newline="\n") as f:
        for name, text, sort_keys, allow_unicode in DUMP:
            v = yaml.safe_load(text)
            if isinstance(v, dict):
                v = {k: (dict.fromkeys(sorted(s)) if isinstance(s, set) else s) for k, s in v.items()}
            out = yaml.safe_dump(v, default_flow_style=False, sort_keys=sort_keys, allow_unicode=allow_unicode)
            mode = ("sorted" if sort_keys else "ordered") + (" unicode" if allow_unicode else "")
            f.write("=== %s | %s\n%s--- expect\n%s" % (name, mode, text, out))


if __name__ == "__main__":
    main()
