#!/usr/bin/env python3
"""Writes the third-party notices of ziduruvoz.exe from the link map of the executable.

  notices.py LINK_MAP OUTPUT

Which libraries: every object file and archive member that GNU ld took from outside the build
folder, as its map records them (an archive member as "/path/libx.a(member.o)"; an archive that
contributed no member does not count). lld's map names members without their archives, so it will
not do. Whose notices: the Debian package that installed the file (dpkg -S), and the part of that
package's copyright file that covers the library. A file from a package without a rule here stops
the build, so that a library newly pulled into the link cannot ship without its notice.
"""
import collections
import os
import re
import subprocess
import sys

DOC = "/usr/share/doc"
GNU_LD_MAP = "Archive member included to satisfy reference by file"
# An absolute path of an object file or archive, with the archive member in parentheses. Not the
# tail of a relative path: those are the build folder's own files.
LINKED_FILE = re.compile(r"(?<![^\s(])(/[^\s():]+\.(?:a|o|obj))(?:\(([^()\s]+)\))?")


TEST_FOLDER = re.compile(r"/tests?[^/]*/")


class NoticeError(Exception):
    pass


def linked_files(map_text):
    """{real path: set of members} of the files outside the build folder that the link used.
    Build-folder files appear in the map relative to it; objects have an empty member set."""
    used = collections.defaultdict(set)
    for match in LINKED_FILE.finditer(map_text):
        path, member = match.groups()
        if path.endswith(".a") and member is None:
            continue
        members = used[os.path.realpath(path)]
        if member:
            members.add(member)
    return used


def owning_packages(paths):
    """{path: Debian package} from dpkg's file lists."""
    result = subprocess.run(["dpkg", "-S", *sorted(paths)], capture_output=True, text=True)
    owners = {}
    for line in result.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if path in paths:
            owners[path] = packages.split(",")[0].strip().split(":")[0]
    missing = sorted(set(paths) - set(owners))
    if missing:
        raise NoticeError("no Debian package owns " + ", ".join(missing))
    return owners


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                          text=True, check=True).stdout.strip()


def between(text, start, end_pattern, what):
    """The lines of text from the line starting with START up to the first later line that
    matches END_PATTERN."""
    lines = text.splitlines()
    try:
        first = next(i for i, line in enumerate(lines) if line.startswith(start))
    except StopIteration:
        raise NoticeError(f"{what}: no line starts with {start!r}") from None
    last = next((i for i in range(first + 1, len(lines)) if re.match(end_pattern, lines[i])),
                len(lines))
    return "\n".join(lines[first:last]).strip("\n")


def gcc_notice(copyright_text):
    """GCC's runtime libraries (libstdc++, libgcc and its start-up files): the copyright
    statement naming the libraries under the runtime library exception, the exception itself, and
    the GPL it is an exception to. GCC's copyright file is not machine-readable, so its sections
    are found by their first lines."""
    statement = between(copyright_text, "GCC is Copyright", r"The libbacktrace library",
                        "GCC copyright")
    exception = between(copyright_text, "GCC RUNTIME LIBRARY EXCEPTION", r"^\S.*:\s*$",
                        "GCC copyright")
    gpl = re.search(r"(/usr/share/common-licenses/GPL-3)\b", copyright_text)
    if not gpl:
        raise NoticeError("GCC copyright: no reference to the text of GPL-3")
    with open(gpl.group(1), encoding="utf-8") as f:
        gpl_text = f.read().strip("\n")
    return "\n\n".join([statement, exception,
                        "The GNU General Public License, version 3, named above:", gpl_text])


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file as lists of (field, value lines)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text):
        fields = []
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and fields:
                fields[-1][1].append(line)
            elif ":" in line:
                name, _, value = line.partition(":")
                fields.append((name, [value.strip()]))
        if fields:
            paragraphs.append(fields)
    return paragraphs


def field(paragraph, name):
    return next((lines for n, lines in paragraph if n == name), None)


def render(paragraph):
    out = []
    for name, lines in paragraph:
        out.append(f"{name}: {lines[0]}".rstrip())
        out.extend(lines[1:])
    return "\n".join(out)


def dep5_notice(copyright_text, source_prefix):
    """The paragraphs of a machine-readable copyright file that cover the sources under
    SOURCE_PREFIX, the "Files: *" paragraph that covers the rest, and the stand-alone license
    texts they name. Test programs under the prefix (a folder named test...) are not part of a
    library."""
    paragraphs = dep5_paragraphs(copyright_text)
    chosen, licenses = [], []
    for p in paragraphs:
        files = field(p, "Files")
        if files is None:
            continue
        patterns = " ".join(files).split()
        if any(pat == "*" or (pat.startswith(source_prefix) and not TEST_FOLDER.search(pat))
               for pat in patterns):
            chosen.append(p)
            for name in re.split(r"\s+(?:and|or)\s+", field(p, "License")[0]):
                if name not in licenses:
                    licenses.append(name)
    if not chosen:
        raise NoticeError(f"copyright file covers nothing under {source_prefix}")
    texts = []
    for name in licenses:
        # A license whose text stands in the Files paragraph itself needs no separate paragraph.
        if any(field(p, "License")[0] == name and len(field(p, "License")) > 1 for p in chosen):
            continue
        standalone = [p for p in paragraphs
                      if field(p, "Files") is None and field(p, "License") is not None
                      and field(p, "License")[0] == name]
        if not standalone:
            raise NoticeError(f"copyright file has no text for the license {name!r}")
        texts.append(render(standalone[0]))
    return "\n\n".join([render(p) for p in chosen] + texts)


def library_of(package, path):
    """(library name, function from the copyright file's text to the notice) for a linked file,
    or None when no rule covers its package."""
    if re.match(r"(gcc|g\+\+)-mingw-w64-", package):
        return ("GCC runtime libraries (libstdc++, libgcc)", gcc_notice)
    if re.fullmatch(r"mingw-w64-(x86-64|i686)-dev", package):
        # mingw-w64 ships its C runtime and winpthreads in one package; they are two libraries.
        if os.path.basename(path) in ("libpthread.a", "libwinpthread.a"):
            prefix = "mingw-w64-libraries/winpthreads/"
            return ("winpthreads (mingw-w64)", lambda text: dep5_notice(text, prefix))
        return ("mingw-w64 runtime", lambda text: dep5_notice(text, "mingw-w64-crt/"))
    return None


HEADER = """\
澄岚网络工具箱 (ziduruvoz.exe) 第三方组件声明
Third-party notices for ziduruvoz.exe

ziduruvoz.exe 静态链接了下列程序库中的代码。以下是它们的版权声明与许可证原文。
ziduruvoz.exe contains code of the libraries below, linked statically. Their copyright notices and
licence texts follow, as the Debian packages the executable was built with state them.
"""


def notices(map_text):
    if GNU_LD_MAP not in map_text:
        raise NoticeError("the link map is not one of GNU ld")
    used = linked_files(map_text)
    if not used:
        raise NoticeError("the link map names no runtime library at all")
    owners = owning_packages(set(used))
    libraries = {}
    for path in sorted(used):
        package = owners[path]
        library = library_of(package, path)
        if library is None:
            raise NoticeError(f"{path} comes from the package {package}, which has no notice "
                              f"rule: add one to {os.path.basename(__file__)}")
        name, notice = library
        entry = libraries.setdefault(name,
                                     {"notice": notice, "files": set(), "packages": set()})
        entry["files"].add(os.path.basename(path))
        entry["packages"].add(package)
    out = [HEADER]
    for name, entry in sorted(libraries.items()):
        # Packages built from one source share its copyright file.
        package = sorted(entry["packages"])[0]
        with open(os.path.join(DOC, package, "copyright"), encoding="utf-8") as f:
            text = entry["notice"](f.read())
        versions = ", ".join(f"{p} {package_version(p)}" for p in sorted(entry["packages"]))
        out.append("\n".join([
            "=" * 78, name,
            "Linked from: " + ", ".join(sorted(entry["files"])),
            "Debian packages: " + versions,
            "=" * 78, "", text]))
    return "\n\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: notices.py LINK_MAP OUTPUT")
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        map_text = f.read()
    try:
        text = notices(map_text)
    except (NoticeError, OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"notices: {e}")
    with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
