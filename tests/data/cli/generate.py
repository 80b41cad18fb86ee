#!/usr/bin/env python3
"""Golden vectors for the command-line layer, produced with Python's click.

Run from the repository root:  python3 tests/data/cli/generate.py
Writes tests/data/cli/click.txt. The C++ test (tests/core/cli_test.cpp) builds
the same command tree and must print the same text and exit with the same
status for every case. Format: one case per line, TAB-separated hex fields
(see tests/core/golden_vectors.hpp): argv (list), exit status (decimal),
stdout, stderr.
"""
import os
import subprocess
import sys

import click

LOOP_HELP = """Per-change process loop.

Start, advance and inspect the loop of a change; agents call the gate from their Stop hook, humans release it.
"""

START_HELP = """Bind this session to a change and create its loop state when there is none.

The slug names the change; it must match the change-slug pattern. Re-running start for the same change is harmless: the existing state is kept and only the binding is refreshed.

\b
Examples:
    murvel loop start fix-login          # bind and start
    murvel loop start fix-login --json   # machine output

Provenance is recorded automatically."""

MEMORY_HELP = """View and manage memories.

\b
Memories are durable, non-obvious facts shared across agents. Personal
memory stays local; team and project memory is hosted.
"""


@click.group(help="murvel test tree.\n\nA second paragraph that is long enough to be re-wrapped by the help formatter at the usual width.")
@click.version_option("0.1.0", prog_name="murvel", message="%(prog)s, version %(version)s")
def cli():
    pass


@cli.group(help=LOOP_HELP)
def loop():
    pass


@loop.command(help=START_HELP, epilog="See also: murvel loop status.")
@click.argument("slug")
@click.option("--agent", "-a", type=click.Choice(["claude-code", "codex-cli", "cursor"]), help="Agent whose session is bound.")
@click.option("--tag", "-t", multiple=True, help="Tag for the change (repeatable).")
@click.option("--verify/--no-verify", default=True, show_default=True, help="Verify the ledger chain first.")
@click.option("--json", "as_json", is_flag=True, help="Print the result as JSON.")
@click.option("--limit", type=int, default=20, show_default=True, help="Most records to show.")
@click.option("--interval", type=float, default=0.5, help="Poll interval in seconds.")
@click.option("--secret", hidden=True, help="Not shown.")
@click.option("--note", default="", help="A note stored with the binding; long help text that needs wrapping inside the option column of the help screen.")
def start(slug, agent, tag, verify, as_json, limit, interval, secret, note):
    click.echo(f"slug={slug}|agent={agent or ''}|tags={','.join(tag)}|verify={int(verify)}|json={int(as_json)}|limit={limit}|interval={interval:g}|note={note}")


@loop.command(help="Record a milestone for the change.")
@click.argument("kind", type=click.Choice(["spec-approved", "tests-pass", "review-round"]))
@click.argument("files", nargs=-1)
@click.option("--round", "round_", type=int, help="Review round.")
def mark(kind, files, round_):
    click.echo(f"kind={kind}|files={','.join(files)}|round={'' if round_ is None else round_}")


@loop.command(help="Release the stop gate of a change so the agent may end its turn even though milestones are missing.")
@click.option("--mode", type=click.Choice(["soft"]), default="soft")
def release(mode):
    click.echo(f"mode={mode}")


@cli.group(help=MEMORY_HELP, invoke_without_command=True)
@click.option("--json", "as_json", is_flag=True, help="Print JSON.")
@click.pass_context
def memory(ctx, as_json):
    click.echo(f"memory group: sub={ctx.invoked_subcommand or ''} json={int(as_json)}")


@memory.command(help="Show memories.")
def show():
    click.echo("memory show")


@click.command(help="Add a single durable, non-obvious fact to shared memory.")
@click.argument("content")
@click.option("--name", "-n", required=True, help="Short name.")
def add(content, name):
    click.echo(f"add content={content} name={name}")


memory.add_command(add, name="add")
memory.add_command(add, name="save")


@cli.command(hidden=True, help="Internal.")
def internal():
    click.echo("internal ran")


@cli.command(help="Check the attestation.")
@click.option("--no-verify", is_flag=True, help="Skip verification.")
def check(no_verify):
    if no_verify:
        raise click.ClickException("Attestation missing")
    click.echo("check ok")


@cli.group(help="Read-only views of cached project context.", deprecated=True)
def show():
    pass


@show.command(help="Display project rules from the local cache.")
@click.option("--verbose", "-v", is_flag=True, hidden=True, help="Deprecated.")
def rules(verbose):
    click.echo("rules shown")


CASES = [
    [],
    ["loop"],
    ["loop", "--"],
    ["loop", "--help", "start"],
    ["loop", "start", "--bogus", "--help"],
    ["loop", "start", "--help", "--bogus"],
    ["loop", "start", "x", "-z"],
    ["loop", "start", "x", "--agent=cursor"],
    ["loop", "strat"],
    ["memory", "sav", "x"],
    ["show", "rules"],
    ["show", "rules", "-v"],
    ["show", "--help"],
    ["memory", "add", "x", "-n", "show"],
    ["memory", "add", "-n", "save", "add"],
    ["loop", "start", "-", "-t", "-x", "-t-y"],
    ["loop", "start", "x", "-ajson"],
    ["loop", "start", "x", "--tag", "--json"],
    ["loop", "mark", "tests-pass", "--", "--round", "3"],
    ["loop", "start", "loop"],
    ["--help"],
    ["--version"],
    ["foo"],
    ["--bogus"],
    ["--verison"],
    ["--help", "--version"],
    ["loop", "--help"],
    ["loop", "start", "--help"],
    ["loop", "start"],
    ["loop", "start", "x"],
    ["loop", "start", "x", "-t", "a", "--tag=b", "-tc", "--tag", "d"],
    ["loop", "start", "x", "--no-verify"],
    ["loop", "start", "x", "--no-verify", "--verify"],
    ["loop", "start", "x", "--json=1"],
    ["loop", "start", "x", "--agent", "nope"],
    ["loop", "start", "x", "--agent", "CURSOR"],
    ["loop", "start", "x", "-a", "cursor", "--json"],
    ["loop", "start", "x", "--agent"],
    ["loop", "start", "x", "y"],
    ["loop", "start", "x", "y", "z"],
    ["loop", "start", "x", "--limit", "abc"],
    ["loop", "start", "x", "--limit", " 7 "],
    ["loop", "start", "x", "--limit=-3"],
    ["loop", "start", "x", "--interval", "1e3"],
    ["loop", "start", "x", "--interval", "fast"],
    ["loop", "start", "--agnt", "x"],
    ["loop", "start", "--bogus", "x"],
    ["loop", "start", "x", "--", "-t"],
    ["loop", "start", "--", "-t"],
    ["loop", "start", "--note=", "x"],
    ["loop", "start", "--note", "-x", "x"],
    ["loop", "start", "x", "--secret", "s"],
    ["loop", "start", "x", "--limit", "5", "--limit", "6"],
    ["loop", "bogus"],
    ["loop", "--bogus"],
    ["loop", "mark", "--help"],
    ["loop", "mark"],
    ["loop", "mark", "bad"],
    ["loop", "mark", "tests-pass"],
    ["loop", "mark", "spec-approved", "a.py", "b.py", "--round", "2"],
    ["loop", "release", "--mode", "hard"],
    ["loop", "release", "--help"],
    ["memory", "--help"],
    ["memory"],
    ["memory", "--json"],
    ["memory", "show"],
    ["memory", "--json", "show"],
    ["memory", "show", "--json"],
    ["memory", "save", "fact", "-n", "name"],
    ["memory", "add", "fact"],
    ["memory", "add", "--help"],
    ["internal"],
    ["check"],
    ["check", "--no-verify"],
]


def hexs(b):
    return b.hex() if b else "-"


def hex_list(items):
    if not items:
        return "-"
    return ",".join(x.encode().hex() if x else "." for x in items)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        cli.main(args=sys.argv[2:], prog_name="murvel")
        return
    out_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "click.txt")
    env = dict(os.environ, COLUMNS="80")
    env.pop("NO_COLOR", None)
    lines = ["# generated by tests/data/cli/generate.py with click " + click.__version__ if hasattr(click, "__version__") else "# generated by tests/data/cli/generate.py",
             "# argv\tstatus\tstdout\tstderr"]
    for argv in CASES:
        proc = subprocess.run([sys.executable, "-W", "ignore", os.path.abspath(__file__), "--run", *argv],
                              capture_output=True, env=env, stdin=subprocess.DEVNULL)
        lines.append("\t".join([hex_list(argv), str(proc.returncode), hexs(proc.stdout), hexs(proc.stderr)]))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
