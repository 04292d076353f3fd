#!/usr/bin/python3
"""Runs every example in the documentation, so that the pages cannot drift.

Each fenced block whose language is sh/bash/shell, c, cpp/c++, python or
js/javascript in README.md, CONTRIBUTING.md and docs/*.md is run, in the order
of its page:

- shell with bash -e -o pipefail, in a fresh folder per page that is also
  $HOME and holds the sample files below; the build's bin folder, then the
  Python test environment's, come first on PATH;
- C and C++ compiled with `pkg-config --cflags --libs pelora` against an
  install of the build made into a scratch prefix, then run;
- Python with the environment scripts/test-python.sh makes;
- JavaScript as an ES module with node, `pelora` resolving to web/.

Every relative link must name a file that exists (and a heading of it, for
an anchor), and docs/reliability.md must name every target scripts/fuzz.sh
runs. A block without a language that starts with a command is refused:
label it (`sh`, or `text` for a synopsis). A comment on the line before a
fence changes what is done with it:

    <!-- example: skip REASON -->     not run (kept rare: installing packages, a browser)
    <!-- example: in-repo -->         shell run from the top of the source tree
    <!-- example: file NAME -->       written into the page's folder as NAME, not run

The page's folder holds speech.wav (the bundled sample: 22,050 Hz mono 16-bit),
lecture.flac (the same as 44.1 kHz stereo), episode.mp3 (tagged stereo MP3),
book.m4b (AAC with two chapters and a cover), lecture.mp4 (a small video),
chapters/ (three MP3s), a link `pelora` to the source tree, and a bin folder
where `aplay` reads what it is given and plays nothing.

Usage: run_examples.py [--build DIR] [--venv DIR] [--jobs N] [--verbose] [PAGE.md...]
       run_examples.py --self-test   (the harness itself: broken examples fail)
"""

import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LANGUAGES = {
    "sh": "sh", "bash": "sh", "shell": "sh",
    "c": "c",
    "cpp": "cpp", "c++": "cpp",
    "python": "python", "py": "python",
    "js": "js", "javascript": "js", "mjs": "js",
}
MARKER = re.compile(r"^\s*<!--\s*example:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([^\s`]*)")
TIMEOUT = 240
# A block without a language whose first line starts so is a command someone
# would copy: it must say its language (or `text`), so that it is run.
COMMAND_STARTS = ("pelora", "cmake", "ctest", "gst-", "python3", "node ", "npm ", "sox ", "ffmpeg ", "scripts/",
                  "bench/", "cc ", "gcc ", "g++ ", "PELORA_", "export ", "$ ")
VERBOSE = False


class PageError(Exception):
    pass


class Block:
    def __init__(self, page, line, language, info, text, marker):
        self.page, self.line, self.language, self.info = page, line, language, info
        self.text, self.marker = text, marker

    def where(self):
        return f"{self.page}:{self.line}"


def parse(page, text):
    """The page's fenced blocks, with the marker before each."""
    blocks, lines, i, marker = [], text.split("\n"), 0, None
    while i < len(lines):
        m = MARKER.match(lines[i])
        if m:
            marker = m.group(1)
            i += 1
            continue
        f = FENCE.match(lines[i])
        if not f:
            if lines[i].strip():
                marker = None
            i += 1
            continue
        indent, fence, info = f.group(1), f.group(2), f.group(3).lower()
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        if i == len(lines):
            raise PageError(f"{page}:{start}: the fence opened here is never closed")
        i += 1
        first = next((line.strip() for line in body if line.strip()), "")
        if not info and first.startswith(COMMAND_STARTS):
            raise PageError(f"{page}:{start}: a command in a block without a language: "
                            "label it (sh, or text for a synopsis) so that it runs or is plainly not run")
        language = LANGUAGES.get(info)
        if marker is not None:
            if not (marker.startswith("skip ") or marker == "in-repo" or marker.startswith("file ")):
                raise PageError(f"{page}:{start}: unknown example marker '{marker}'")
            if marker == "in-repo" and language != "sh":
                raise PageError(f"{page}:{start}: in-repo is for shell blocks")
        if language or (marker or "").startswith("file "):
            blocks.append(Block(page, start, language, info, "\n".join(body) + "\n", marker))
        marker = None
    return blocks


class Setup:
    """What every page's examples share: the install, the fixtures, the environment."""

    def __init__(self, repo, build, venv, scratch):
        self.repo, self.build, self.venv, self.scratch = repo, build, venv, scratch
        self.repo_lock = threading.Lock()
        self.prefix = os.path.join(scratch, "prefix")
        self.fixtures = os.path.join(scratch, "fixtures")

    def prepare(self):
        tool = os.path.join(self.build, "bin", "pelora")
        if not os.access(tool, os.X_OK):
            raise PageError(f"no built tool at {tool}: build the release preset first")
        run(["cmake", "--install", self.build, "--prefix", self.prefix], self.repo, os.environ)
        libdirs = glob.glob(os.path.join(self.prefix, "lib*", "**", "pelora.pc"), recursive=True)
        if not libdirs:
            raise PageError(f"the install into {self.prefix} has no pelora.pc")
        self.pkgconfig = os.path.dirname(libdirs[0])
        self.make_fixtures()

    def make_fixtures(self):
        d = self.fixtures
        os.makedirs(os.path.join(d, "chapters"))
        os.makedirs(os.path.join(d, "bin"))
        sample = os.path.join(self.repo, "examples", "speech.wav")
        shutil.copy(sample, os.path.join(d, "speech.wav"))
        ff = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
        run(ff + ["-i", "speech.wav", "-ac", "2", "-ar", "44100", "lecture.flac"], d)
        run(ff + ["-i", "speech.wav", "-ac", "2", "-ar", "44100", "-b:a", "128k",
                  "-metadata", "title=Episode 1", "-metadata", "artist=pelora", "episode.mp3"], d)
        for n in ("01", "02", "03"):
            run(ff + ["-i", "speech.wav", "-ac", "2", "-ar", "44100", "-b:a", "96k",
                      "-metadata", f"title=Chapter {n}", f"chapters/{n}.mp3"], d)
        with open(os.path.join(d, "chapters.txt"), "w") as f:
            f.write(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=5000\ntitle=One\n"
                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=10000\ntitle=Two\n")
        run(ff + ["-f", "lavfi", "-i", "color=c=navy:s=64x64", "-frames:v", "1", "cover.png"], d)
        run(ff + ["-i", "speech.wav", "-i", "chapters.txt", "-i", "cover.png", "-map", "0:a", "-map", "2:v",
                  "-map_metadata", "1", "-map_chapters", "1", "-c:a", "aac", "-b:a", "64k", "-c:v", "copy",
                  "-disposition:v", "attached_pic", "-metadata", "title=A Book", "-f", "mp4", "book.m4b"], d)
        run(ff + ["-f", "lavfi", "-i", "color=c=gray:s=64x64:r=5", "-i", "speech.wav", "-shortest",
                  "-c:v", "mpeg4", "-c:a", "aac", "lecture.mp4"], d)
        for name in ("chapters.txt", "cover.png"):
            os.remove(os.path.join(d, name))
        aplay = os.path.join(d, "bin", "aplay")
        with open(aplay, "w") as f:
            f.write("#!/bin/sh\n# Plays nothing: reads what it is given.\ncat >/dev/null\n")
        os.chmod(aplay, 0o755)

    def page_folder(self, page):
        home = tempfile.mkdtemp(prefix=re.sub(r"\W", "-", page) + "-", dir=self.scratch)
        shutil.copytree(self.fixtures, home, dirs_exist_ok=True, symlinks=True)
        os.symlink(self.repo, os.path.join(home, "pelora"))
        os.makedirs(os.path.join(home, "tmp"))
        modules = os.path.join(home, "node_modules")
        os.makedirs(modules)
        os.symlink(os.path.join(self.repo, "web"), os.path.join(modules, "pelora"))
        return home

    def environment(self, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORA_", "VIRTUAL_ENV"))}
        path = [os.path.join(home, "bin"), os.path.join(self.build, "bin")]
        if self.venv:
            path.append(os.path.join(self.venv, "bin"))
        env.update({
            "HOME": home,
            "TMPDIR": os.path.join(home, "tmp"),
            "PATH": os.pathsep.join(path + [os.environ.get("PATH", "/usr/bin:/bin")]),
            "PKG_CONFIG_PATH": self.pkgconfig,
            "CMAKE_PREFIX_PATH": self.prefix,
            "GST_PLUGIN_PATH": os.path.join(self.build, "gstreamer-1.0"),
            "LC_ALL": "C.UTF-8",
        })
        if self.venv:
            env["VIRTUAL_ENV"] = self.venv
        return env


def run(argv, cwd, env=None, stdin=subprocess.DEVNULL):
    p = subprocess.run(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=TIMEOUT, text=True, errors="replace")
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, argv, p.stdout)
    if VERBOSE and p.stdout.strip():
        print(p.stdout.rstrip(), flush=True)
    return p.stdout


def run_block(setup, block, home, env, number):
    """Runs one block; returns None when it passed, else what it printed."""
    name = f"example{number}"
    try:
        if block.marker and block.marker.startswith("file "):
            target = os.path.join(home, block.marker[5:].strip())
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                f.write(block.text)
            return None
        if block.language == "sh":
            script = os.path.join(home, name + ".sh")
            with open(script, "w") as f:
                f.write(block.text)
            if block.marker == "in-repo":
                with setup.repo_lock:
                    run(["bash", "-e", "-o", "pipefail", script], setup.repo, env)
            else:
                run(["bash", "-e", "-o", "pipefail", script], home, env)
        elif block.language in ("c", "cpp"):
            source = os.path.join(home, name + (".c" if block.language == "c" else ".cpp"))
            with open(source, "w") as f:
                f.write(block.text)
            flags = run(["pkg-config", "--cflags", "--libs", "pelora"], home, env).split()
            compiler = ["cc", "-std=c11"] if block.language == "c" else ["c++", "-std=c++20"]
            run(compiler + ["-Wall", "-Werror", source, "-o", os.path.join(home, name)] + flags, home, env)
            run([os.path.join(home, name)], home, env)
        elif block.language == "python":
            if not setup.venv:
                return "no Python environment: run scripts/test-python.sh first (or give --venv)"
            source = os.path.join(home, name + ".py")
            with open(source, "w") as f:
                f.write(block.text)
            run([os.path.join(setup.venv, "bin", "python3"), source], home, env)
        elif block.language == "js":
            if not os.path.exists(os.path.join(setup.repo, "web", "dist", "pelora-core.wasm")):
                return "no web/dist/pelora-core.wasm: run scripts/test-web.sh first"
            source = os.path.join(home, name + ".mjs")
            with open(source, "w") as f:
                f.write(block.text)
            run(["node", source], home, env)
    except subprocess.CalledProcessError as e:
        return f"exit status {e.returncode} from {' '.join(map(str, e.cmd))[:200]}\n{e.output}"
    except subprocess.TimeoutExpired as e:
        return f"still running after {TIMEOUT} s: {' '.join(map(str, e.cmd))[:200]}"
    return None


def run_page(setup, page, blocks, log):
    home = setup.page_folder(page)
    env = setup.environment(home)
    failures = []
    for number, block in enumerate(blocks):
        if block.marker and block.marker.startswith("skip "):
            log(f"skip {block.where()} {block.info}: {block.marker[5:]}")
            continue
        began = time.monotonic()
        problem = run_block(setup, block, home, env, number)
        took = time.monotonic() - began
        if problem is None:
            log(f"ok   {block.where()} {block.info or 'file'} ({took:.1f} s)")
        else:
            log(f"FAIL {block.where()} {block.info}")
            failures.append((block, problem))
    return failures


LINK = re.compile(r"\]\(([^()\s]*)\)")


def anchors(path):
    """The anchors a Markdown page's headings get, as GitHub makes them."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+\s+(.*)$", text, flags=re.M)}


def check_links(root, page, text):
    """Every relative link names a file that exists, and a heading that does."""
    for target in LINK.findall(re.sub(r"```.*?```", "", text, flags=re.S)):
        if re.match(r"^[a-z]+:", target):
            continue
        name, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(root, os.path.dirname(page), name)) if name else os.path.join(root, page)
        if not os.path.exists(path):
            raise PageError(f"{page}: the link ({target}) names no file")
        if anchor and path.endswith(".md") and anchor not in anchors(path):
            raise PageError(f"{page}: the link ({target}) names no heading of {name or page}")


def check_pages(setup, pages, jobs, root=None):
    parsed = {}
    for page in pages:
        with open(os.path.join(root or setup.repo, page), encoding="utf-8") as f:
            text = f.read()
        check_links(root or setup.repo, page, text)
        parsed[page] = parse(page, text)
    lock = threading.Lock()

    def log(line):
        with lock:
            print(line, flush=True)

    failures, counts = [], {"run": 0, "skip": 0}
    for blocks in parsed.values():
        for b in blocks:
            counts["skip" if b.marker and b.marker.startswith("skip ") else "run"] += 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for result in pool.map(lambda p: run_page(setup, p, parsed[p], log), parsed):
            failures.extend(result)
    for block, problem in failures:
        print(f"\n== {block.where()} ({block.info}) failed:\n{block.text}-- output:\n{problem.rstrip()}\n",
              file=sys.stderr)
    print(f"{counts['run']} examples in {len(pages)} pages, {counts['skip']} skipped, {len(failures)} failed")
    return not failures


def check_fuzz_table(repo):
    """docs/reliability.md names every target scripts/fuzz.sh runs."""
    with open(os.path.join(repo, "scripts", "fuzz.sh")) as f:
        script = f.read()
    listed = re.search(r"targets=\(((?:fuzz_\w+\s*)+)\)", script)
    with open(os.path.join(repo, "docs", "reliability.md"), encoding="utf-8") as f:
        page = f.read()
    missing = [t for t in (listed.group(1).split() if listed else []) if f"`{t}`" not in page]
    if not listed or missing:
        raise PageError("docs/reliability.md does not name the fuzz targets scripts/fuzz.sh runs: "
                        + (" ".join(missing) or "no list found in scripts/fuzz.sh"))


def default_pages(repo):
    pages = ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.relpath(p, repo) for p in glob.glob(os.path.join(repo, "docs", "*.md")))
    return [p for p in pages if os.path.exists(os.path.join(repo, p))]


# Pages the self-test feeds the harness: the first must pass, every other fail.
SELF_TEST_PAGES = {
    "good.md": "# Good page\n\nText, [a link](#good-page).\n\n```sh\npelora --version\ntest -s speech.wav && touch made\n```\n\n"
               "<!-- example: skip needs a sound card -->\n```sh\nexit 1\n```\n\n"
               "```sh\ntest -e made\n```\n\n"
               "<!-- example: file note.txt -->\n```text\nhello\n```\n\n"
               "```sh\ngrep -q hello note.txt\n```\n\n"
               "```c\n#include <pelora/pelora.h>\nint main(void) { return 0; }\n```\n\n"
               "```cpp\n#include <pelora/speed_stream.hpp>\nint main() { pelora::SpeedStream s(22050, 2, 1.5, 1); }\n```\n\n"
               "```python\nimport pelora\n```\n\n"
               "```js\nimport { tempo } from 'pelora';\nif (typeof tempo !== 'function') throw new Error();\n```\n",
    "shell-status.md": "```sh\npelora --no-such-option\n```\n",
    "shell-pipe.md": "```bash\nfalse | cat\n```\n",
    "shell-first-line.md": "```sh\nfalse\ntrue\n```\n",
    "c-compile.md": "```c\nint main(void) { return undeclared; }\n```\n",
    "cpp-run.md": "```cpp\nint main() { return 3; }\n```\n",
    "cpp-header.md": "```cpp\n#include <pelora/no_such_header.hpp>\nint main() {}\n```\n",
    "python.md": "```python\nimport pelora\npelora.tempo([1, 2, 3], 22050, -1.0)\n```\n",
    "js.md": "```js\nimport { tempo } from 'pelora';\ntempo(new Int16Array(10), 22050, 0);\n```\n",
    "marker.md": "<!-- example: skipp typo -->\n```sh\ntrue\n```\n",
    "unclosed.md": "```sh\ntrue\n",
    "unlabelled-command.md": "```\npelora -r 2 missing.wav out.wav\n```\n",
    "link-file.md": "See [the page](no-such-page.md).\n",
    "link-heading.md": "# Top\n\nSee [below](#no-such-heading).\n",
}


def self_test(args, repo):
    ok = True
    with tempfile.TemporaryDirectory(prefix="pelora-docs-selftest-") as d:
        for name, text in SELF_TEST_PAGES.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        setup = Setup(repo, args.build, args.venv, d)
        setup.prepare()
        for name in SELF_TEST_PAGES:
            expect = name == "good.md"
            saved = sys.stdout, sys.stderr
            try:
                with open(os.devnull, "w") as quiet:
                    sys.stdout = sys.stderr = quiet
                    passed = check_pages(setup, [name], 1, root=d)
            except PageError:
                passed = False
            finally:
                sys.stdout, sys.stderr = saved
            print(f"{'ok  ' if passed == expect else 'FAIL'} self-test {name}: "
                  f"{'passes' if passed else 'fails'}, as it {'should' if passed == expect else 'should not'}")
            ok = ok and passed == expect
    return ok


def main():
    repo = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(repo, "build", "release"))
    ap.add_argument("--venv", default=os.path.join(repo, "build", "python-venv"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="print what each example prints")
    ap.add_argument("pages", nargs="*")
    args = ap.parse_args()
    global VERBOSE
    VERBOSE = args.verbose
    args.build = os.path.realpath(args.build)
    args.venv = os.path.realpath(args.venv) if os.path.isdir(args.venv) else None
    if args.self_test:
        return 0 if self_test(args, repo) else 1
    pages = args.pages or default_pages(repo)
    with tempfile.TemporaryDirectory(prefix="pelora-docs-") as scratch:
        try:
            if not args.pages:
                check_fuzz_table(repo)
            setup = Setup(repo, args.build, args.venv, scratch)
            setup.prepare()
            return 0 if check_pages(setup, pages, args.jobs) else 1
        except (PageError, subprocess.CalledProcessError) as e:
            print(f"run_examples: {e}{getattr(e, 'output', '') or ''}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main())
