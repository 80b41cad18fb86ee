#!/usr/bin/env python3
"""Developer tool: regenerates the golden vectors under tests/data/json and
tests/data/text from the reference behaviour of Python's json module and str
methods. CI never runs this; the generated files are committed and the C++
tests read them.

    python3 tests/data/gen_json_text.py

File format (all vector files): one case per line, fields separated by a
single TAB, every field the lower-case hex of its UTF-8 bytes (lone
surrogates encoded as three bytes, "surrogatepass"); an empty field is "-".
A list of texts is its items' hex joined by "," ("." for an empty item,
"-" for an empty list).
Lines starting with "#" are comments (the first one names the columns).
"""

import json
import math
import os
import random
import struct
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def hx(s):
    if isinstance(s, bytes):
        b = s
    else:
        b = s.encode("utf-8", "surrogatepass")
    return b.hex() if b else "-"


def hx_list(parts):
    """A list of texts: "-" when empty, else the parts' hex joined by ","
    with "." standing for an empty part."""
    if not parts:
        return "-"
    return ",".join(p.encode("utf-8", "surrogatepass").hex() or "." for p in parts)


def write(path, header, rows):
    full = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="ascii", newline="\n") as f:
        f.write("# " + header + "\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


# ---- JSON writer ------------------------------------------------------------

DUMP_DOCS = [
    '{"v":1,"data":{"sessions":[]}}',
    '{"title":"Caf\\u00e9"}',
    '"Café"',
    '"\\ud83d\\ude00 emoji"',
    '"😀"',
    '"del \\u007f and / solidus"',
    '"quote \\" backslash \\\\ nl \\n cr \\r tab \\t bs \\b ff \\f"',
    '"ctl \\u0000 \\u0001 \\u001f"',
    '"lone \\ud800 high, lone \\udfff low, reversed \\ude00\\ud83d"',
    '"line sep \\u2028 para \\u2029 nel \\u0085 bom \\ufeff"',
    '"\\u4e2d\\u6587 ελληνικά עברית"',
    '[3.0, 1e16, 1e-05, 0.0001, 1e-4, -0.0, 0.1, 2.5e20, 1e22, 123456.789]',
    '[9999999999999998.0, 1e15, 123456789012345678.0, 0.00012, 0.000012, 5e-324, 1.7976931348623157e308]',
    '[NaN, Infinity, -Infinity]',
    '[1, -1, 0, -0, 9223372036854775807, -9223372036854775808]',
    '[9223372036854775808, -9223372036854775809, 123456789012345678901234567890123456789]',
    '{"b": {"z": 1, "a": [ {"y": 2, "x": 1} ]}, "a": null, "A": true, "é": false, "e": 1, "😀": 0, "\\uffff": 2}',
    '{"k": "v", "empty_list": [], "empty_obj": {}, "nested": [[], {}, [[]]]}',
    '{"seq":1,"ts":"2026-03-01T09:15:42Z","session_id":null,"agent":"claude-code","event":"milestone","data":{"kind":"spec","ref":"a/b.md","round":null},"provenance":"self","prev_hash":"genesis"}',
    '[]',
    '{}',
    '"plain"',
    '0.5',
    'true',
    'null',
    '{"dup": 1, "other": 2, "dup": 3}',
]

SEPARATORS = {
    "compact": dict(separators=(",", ":")),
    "canonical": dict(separators=(",", ":"), sort_keys=True),
    "spaced": dict(),
    "indented": dict(indent=2),
    "indented4": dict(indent=4, sort_keys=True),
    "utf8": dict(separators=(",", ":"), ensure_ascii=False),
}


def gen_dump():
    rows = []
    for doc in DUMP_DOCS:
        obj = json.loads(doc)
        row = [hx(doc)]
        for name, kw in SEPARATORS.items():
            out = json.dumps(obj, **kw)
            try:
                out.encode("utf-8")
            except UnicodeEncodeError:
                out = ""  # lone surrogates written raw: not comparable as UTF-8
            row.append(hx(out))
        rows.append(row)
    write("json/dump.txt", "input\t" + "\t".join(SEPARATORS), rows)


# ---- floats -------------------------------------------------------------------

def gen_floats():
    rng = random.Random(20240601)
    values = [0.0, -0.0, 1.0, 3.0, -3.0, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 1e16, 1e15, 9999999999999998.0,
              1e17, 1e-4, 1e-5, 0.00011, 0.000099, 1e22, 1e23, 2.5e20, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 123456.789, 100.0, 1e100, 1.5e-7, 4.35, 0.5, 1234567890123456.7,
              12345678901234567.0, float("nan"), float("inf"), float("-inf")]
    for e in range(-30, 31):
        values.append(10.0 ** e)
        values.append(1.25 * 10.0 ** e)
    for _ in range(400):
        bits = rng.getrandbits(64)
        d = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(d):
            values.append(d)
    for _ in range(200):
        values.append(rng.uniform(-1e6, 1e6))
        values.append(float(rng.randint(-10**18, 10**18)))
    rows = []
    for d in values:
        bits = struct.unpack("<Q", struct.pack("<d", d))[0]
        rows.append(["%016x" % bits, hx(repr(d)), hx(json.dumps(d))])
    write("json/floats.txt", "ieee754 bits (hex, not utf-8)\trepr\tjson", rows)


# ---- JSON reader ----------------------------------------------------------------

PARSE_DOCS = [
    ' {"a" : [1, 2.0, -3e2, 4E-2, 0.5e+1] }\n',
    '\t[\r\n]',
    '"\\u00e9\\u00E9\\/"',
    '"\\ud83d\\ude00"',
    '"\\ud83d"',
    '"\\ude00"',
    '"\\ud83d\\u0041"',
    '"\\ud83d\\ud83d\\ude00"',
    '"raw é 😀 utf-8"',
    '[NaN, Infinity, -Infinity, -0, -0.0, 1.0, 10, 1e400, -1e400, 1e-400]',
    '[123456789012345678901234567890, -123456789012345678901234567890, 1000000000000000000, 999999999999999999]',
    '{"a": 1, "b": 2, "a": 3}',
    '{"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,'
    '"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again","k17":"again","k18":18}',
    '0.1',
    '"\\u0000"',
    '',
    '   ',
    '{',
    '[1,]',
    '[1 2]',
    '{"a" 1}',
    '{"a":1,}',
    '{1: 2}',
    '"unterminated',
    '"bad \\x escape"',
    '"bad \\u12 escape"',
    '"\\ud800\\u12"',
    '"tab\tinside"',
    '"nl\ninside"',
    '[1]x',
    '01',
    '-',
    '1.',
    '1.e5',
    '1e',
    '+1',
    '.5',
    'nul',
    'nan',
    '-Infinity ',
    '-inf',
    '[1,\n 2,\n x]',
    '\ufeff{}',
    '{"a":\n  [1, \u00e9]}',
]


def gen_parse():
    rows = []
    for doc in PARSE_DOCS:
        try:
            obj = json.loads(doc)
            rows.append([hx(doc), "ok", hx(json.dumps(obj, separators=(",", ":")))])
        except json.JSONDecodeError as e:
            rows.append([hx(doc), "error", hx(str(e))])
    write("json/parse.txt", "input\tok|error\tcompact dump or error message", rows)


# ---- text -------------------------------------------------------------------------

def ranges(pred):
    out = []
    start = None
    for cp in range(0x110000):
        ok = pred(cp)
        if ok and start is None:
            start = cp
        elif not ok and start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def gen_props():
    props = {
        "unassigned": lambda cp: unicodedata.category(chr(cp)) == "Cn",
        "isspace": lambda cp: chr(cp).isspace(),
        "isprintable": lambda cp: chr(cp).isprintable(),
        "isalnum": lambda cp: chr(cp).isalnum(),
        "isdecimal": lambda cp: chr(cp).isdecimal(),
        # Case context seen through title() and lower(): a cased character
        # makes the next letter lower case in title(); a character that is
        # neither cased nor case-ignorable ends a word for the final sigma.
        "cased": lambda cp: (chr(cp) + "A").title()[-1] == "a",
        "ends_sigma": lambda cp: ("A\u03a3" + chr(cp) + "A").lower()[1] == "\u03c2",
    }
    rows = []
    for name, pred in props.items():
        for a, b in ranges(pred):
            rows.append([name, "%x" % a, "%x" % b])
    write("text/props.txt", "property\tfirst code point\tlast code point (hex, inclusive ranges)", rows)

    rows = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        lo, up, ti = c.lower(), c.upper(), c.title()
        if lo != c or up != c or ti != c:
            rows.append(["%x" % cp, hx(lo), hx(up), hx(ti)])
    write("text/case.txt", "code point (hex)\tlower\tupper\ttitle", rows)


STRINGS = [
    "", "a", "hello world", "  padded\t\n", "\u3000ideographic\u00a0", "\x1c\x1d\x1e\x1fx\x1f",
    "\x85nel\u2028", "a\nb\r\nc\rd\x0be\x0cf\x1cg\x1dh\x1ei\x85j\u2028k\u2029l", "trailing\n", "\n", "\n\n",
    "\r\n\r", "no break", "tab\tsep", "multi  space   words", "ÄÖÜ äöü ß", "Straße", "İstanbul",
    "ΟΔΥΣΣΕΥΣ", "ΣΑΣ Σ aΣ aΣb Σa", "ﬁne ﬂow", "hello wORLD foo-bar o'neil 3rd", "ǅungla ǆ",
    "ᾳ ᾼ ᾀ", "ŉ", "It's", "quote \" and ' both", "only 'single'", 'only "double"', "back\\slash",
    "ctl \x00\x01\x1f\x7f del", "\x80\x9f\xa0\xad nbsp soft hyphen", "zw \u200b\u200d\ufeff",
    "\u2028\u2029", "emoji 😀 \U0001f600", "private \ue000 \U000f0000", "unassigned \u0378 \U000e0080",
    "lone \ud800 surrogate", "é", "e\u0301", "Ⅻ ⅻ", "Ⓐⓐ", "ǈ", "tab\t", "Ω", "12", "١٢٣",
]

INTS = [
    "0", "-0", "+0", "00", "007", "12", "-12", "+12", " 42 ", "\t-7\n", "1_000", "1__000", "_1", "1_",
    "-_1", "+", "-", "", " ", "1 2", "1.0", "0x10", "١٢٣", "-١_٢", "\u3000 5 \u3000", "\x1c5", "5\x1f",
    "\u00a05", "𝟗𝟗", "²", "½", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "123456789012345678901234567890", "0_0", "٠٠١", "1\u0661", "--1", "+-1",
    "1e3", "٣_", "\u0e51\u0e52", "\uff11\uff12",
]

LOSSY = [
    b"plain", b"caf\xc3\xa9", b"\xff", b"\xc3", b"\xc3(", b"\xe2\x82", b"\xe2\x82\xac", b"\xe2\x28\xa1",
    b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xf0\x9f\x98\x80", b"\xf0\x9f\x98", b"\xf0\x80\x80\x80",
    b"\xf4\x90\x80\x80", b"\xf5\x80", b"\xc0\xaf", b"\xc1\xbf", b"\x80\x80", b"a\xe0\x80b",
    b"\xe0\xa0\x80", b"\xf4\x8f\xbf\xbf", b"x\xf0\x9fy", b"\xfe\xff\xfe",
]


def gen_strings():
    rows = []
    for s in STRINGS:
        try:
            s.encode("utf-8")
            ok = True
        except UnicodeEncodeError:
            ok = False
        fields = [hx(s), hx(repr(s)), hx(s.strip()), hx(s.lstrip()), hx(s.rstrip()),
                  hx_list(s.splitlines()), hx_list(s.splitlines(True)), hx_list(s.split()),
                  hx(s.lower()) if ok else "-", hx(s.upper()) if ok else "-", hx(s.title()) if ok else "-",
                  "1" if s.isalnum() else "0", "1" if s.isprintable() else "0",
                  str(len(s))]
        rows.append(fields)
    write("text/strings.txt",
          "input\trepr\tstrip\tlstrip\trstrip\tsplitlines (list)\tsplitlines keepends (list)\t"
          "split() (list)\tlower\tupper\ttitle (- when not checked)\tisalnum\tisprintable\tlen", rows)

    rows = []
    for s in INTS:
        try:
            rows.append([hx(s), hx(str(int(s)))])
        except ValueError:
            rows.append([hx(s), "error"])
    write("text/int.txt", "input\tint() as decimal text, or error", rows)

    rows = [[hx(b), hx(b.decode("utf-8", "replace")), "1" if valid(b) else "0"] for b in LOSSY]
    write("text/lossy.txt", "input bytes\tdecoded with replacement\tstrictly valid", rows)


def valid(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def main():
    if sys.version_info < (3, 11):
        sys.exit("needs python 3.11 or later")
    gen_dump()
    gen_floats()
    gen_parse()
    gen_props()
    gen_strings()


if __name__ == "__main__":
    main()
