#!/usr/bin/env python3
"""Checks the built executable itself, as Windows will see it.

Imports: the loader resolves ordinary imports before the program runs, searching the program's
own folder first, so only KnownDLLs (which always come from the system folder) may be imported the
ordinary way; winhttp, iphlpapi and comctl32 must be delay-loaded, after wWinMain has limited the
search to the system folder. Headers: PE32+ GUI image with ASLR (high entropy), DEP, a relocation
table and no section that is both writable and executable; no time stamp anywhere a linker or
resource compiler puts one, since one commit must always give the same bytes. Resources, read
back out of the .exe rather than from the sources: the manifest, the version block and the icon
group. The program must start on Windows 8.1 as well, so nothing newer is imported, delay-loaded
or not.
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET

# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs, plus ntdll and kernelbase, which are always mapped from the system folder): the loader
# takes these from its section cache and never searches a folder for them. api-ms-win-* names are
# API sets, resolved by the loader without any file search. comdlg32 is left out: it is a KnownDLL
# on Windows 10 but not on every system the program runs on.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "coml2.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "kernelbase.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# System DLLs that are not KnownDLLs and that the program uses: these must be delay-loaded.
DELAY_LOADED = {"comctl32.dll", "comdlg32.dll", "iphlpapi.dll", "winhttp.dll"}
# Functions that Windows 8.1 lacks: imported the ordinary way, any of them would keep the program
# from starting there. The program looks them up at run time instead.
NEWER_THAN_WIN81 = {
    "GetDpiForWindow", "GetDpiForSystem", "GetSystemMetricsForDpi", "AdjustWindowRectExForDpi",
    "SystemParametersInfoForDpi", "EnableNonClientDpiScaling", "SetThreadDpiAwarenessContext",
    "GetThreadDpiAwarenessContext", "GetWindowDpiAwarenessContext", "SetProcessDpiAwarenessContext",
}

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

VERSION = (1, 3, 0, 0)
INTERNAL_NAME = "ZIDuruvoz"
FILE_DESCRIPTION = "澄岚网络工具箱 - 网络连通性诊断"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]

WIN81 = "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x0040, 0x0020, 0x0100
RELOCS_STRIPPED = 0x0001
SCN_EXECUTE, SCN_WRITE = 0x20000000, 0x80000000


class BadImage(Exception):
    pass


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def read_pe(data):
    """Headers, data directories and sections of a PE32+ image."""
    if data[:2] != b"MZ":
        raise BadImage("no MZ header")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise BadImage("no PE signature")
    coff = pe + 4
    nsections = u16(data, coff + 2)
    opt_size = u16(data, coff + 16)
    opt = coff + 20
    if u16(data, opt) != 0x20B:
        raise BadImage("optional header is not PE32+")
    ndirs = u32(data, opt + 108)
    dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
    sections = []
    for i in range(nsections):
        s = opt + opt_size + 40 * i
        name = data[s:s + 8].rstrip(b"\0").decode("ascii", "replace")
        vsize, rva, raw_size, raw_ptr = struct.unpack_from("<IIII", data, s + 8)
        sections.append({"name": name, "rva": rva, "vsize": vsize, "raw_size": raw_size,
                         "raw_ptr": raw_ptr, "flags": u32(data, s + 36)})
    return {"data": data, "machine": u16(data, coff), "characteristics": u16(data, coff + 18),
            "time_stamp": u32(data, coff + 4),
            "subsystem": u16(data, opt + 68), "dll_characteristics": u16(data, opt + 70),
            "dirs": dirs, "sections": sections}


def rva_bytes(pe, rva, size):
    for s in pe["sections"]:
        if s["rva"] <= rva and rva + size <= s["rva"] + max(s["vsize"], s["raw_size"]):
            start = s["raw_ptr"] + rva - s["rva"]
            return pe["data"][start:start + size]
    raise BadImage(f"RVA {rva:#x}+{size} lies in no section")


def resources(pe):
    """{type id: {name id: data}} from the resource directory (first language of each name)."""
    if len(pe["dirs"]) <= 2 or pe["dirs"][2][1] == 0:
        return {}
    root_rva, root_size = pe["dirs"][2]
    rsrc = rva_bytes(pe, root_rva, root_size)

    def entries(offset):
        named, ids = u16(rsrc, offset + 12), u16(rsrc, offset + 14)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", rsrc, offset + 16 + 8 * i)
            if name & 0x80000000:
                at = name & 0x7FFFFFFF
                key = rsrc[at + 2:at + 2 + 2 * u16(rsrc, at)].decode("utf-16-le")
            else:
                key = name
            yield key, target & 0x7FFFFFFF, bool(target & 0x80000000)

    out = {}
    for rtype, type_dir, is_dir in entries(0):
        if not is_dir:
            raise BadImage(f"resource type {rtype} is not a directory")
        for rname, name_dir, is_dir in entries(type_dir):
            if not is_dir:
                raise BadImage(f"resource {rtype}/{rname} has no language level")
            for _lang, leaf, is_dir in entries(name_dir):
                if is_dir:
                    raise BadImage(f"resource {rtype}/{rname} nests too deep")
                data_rva, size = struct.unpack_from("<II", rsrc, leaf)
                out.setdefault(rtype, {}).setdefault(rname, rva_bytes(pe, data_rva, size))
    return out


def check_hardening(pe):
    failures = []
    dllc = pe["dll_characteristics"]
    for flag, name in ((DYNAMIC_BASE, "DYNAMIC_BASE"), (HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"),
                       (NX_COMPAT, "NX_COMPAT")):
        if not dllc & flag:
            failures.append(f"DllCharacteristics {dllc:#06x} lacks {name} ({flag:#x})")
    # Without relocations the loader cannot move the image, whatever DYNAMIC_BASE says.
    if pe["characteristics"] & RELOCS_STRIPPED:
        failures.append("image has RELOCS_STRIPPED set: ASLR cannot move it")
    if len(pe["dirs"]) <= 5 or pe["dirs"][5][1] == 0:
        failures.append("no base relocation table: ASLR cannot move the image")
    for s in pe["sections"]:
        if s["flags"] & SCN_EXECUTE and s["flags"] & SCN_WRITE:
            failures.append(f"section {s['name']} is both writable and executable")
    return failures


def check_manifest(res):
    manifests = res.get(RT_MANIFEST, {})
    if list(manifests) != [1]:
        return [f"expected one manifest with ID 1, found IDs {list(manifests)}"]
    try:
        root = ET.fromstring(manifests[1])
    except ET.ParseError as e:
        return [f"manifest is not well-formed XML: {e}"]
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"manifest {what} is {got!r}, expected {want!r}")

    expect("root element", root.tag, ASM_V1 + "assembly")
    ident = root.find(ASM_V1 + "assemblyIdentity")
    if ident is None:
        failures.append("manifest has no assemblyIdentity")
    else:
        for attr, want in (("name", "ZIDuruvoz"), ("version", "2.0.0.4"),
                           ("processorArchitecture", "*"), ("type", "win32")):
            expect(f"assemblyIdentity {attr}", ident.get(attr), want)

    level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                      f"{ASM_V3}requestedExecutionLevel")
    if level is None:
        failures.append("manifest has no trustInfo requestedExecutionLevel")
    else:
        expect("requestedExecutionLevel level", level.get("level"), "asInvoker")
        if level.get("uiAccess", "false") != "false":
            failures.append(f"manifest asks for uiAccess={level.get('uiAccess')!r}")

    oses = sorted(e.get("Id", "").lower() for e in
                  root.findall(f"{COMPAT}compatibility/{COMPAT}application/{COMPAT}supportedOS"))
    expect("supportedOS Ids", oses, sorted([WIN81, WIN10]))

    dpi = root.findall(f"{ASM_V3}application/{ASM_V3}windowsSettings/{WS2005}dpiAware")
    expect("dpiAware values", [(e.text or "").strip().lower() for e in dpi], ["true"])
    # Per monitor (v2 where the system has it, v1 on Windows 10 1607); Windows reads the list in
    # order, ignoring case and blanks around the commas.
    awareness = root.findall(f"{ASM_V3}application/{ASM_V3}windowsSettings/{WS2016}dpiAwareness")
    expect("dpiAwareness values",
           [[v.strip().lower() for v in (e.text or "").split(",")] for e in awareness],
           [["permonitorv2", "permonitor"]])

    deps = {}
    for d in root.findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity"):
        deps[d.get("name")] = d
    cc = deps.get("Microsoft.Windows.Common-Controls")
    if cc is None:
        failures.append(f"manifest has no Common-Controls dependency (has {sorted(deps)})")
    else:
        expect("Common-Controls version", cc.get("version"), "6.0.0.0")
        expect("Common-Controls type", cc.get("type"), "win32")
        expect("Common-Controls publicKeyToken", cc.get("publicKeyToken"), "6595b64144ccf1df")
    return failures


def version_blocks(data, offset=0, end=None):
    """Yields (key, value bytes, children) for each block of a VS_VERSIONINFO tree."""
    end = len(data) if end is None else end
    while offset + 6 <= end:
        length, value_len, vtype = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            break
        block_end = offset + length
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value = data[value_at:value_at + (value_len * 2 if vtype == 1 else value_len)]
        children_at = (value_at + len(value) + 3) & ~3
        yield key, value, list(version_blocks(data, children_at, block_end))
        offset = (block_end + 3) & ~3


def check_version(res):
    versions = res.get(RT_VERSION, {})
    if len(versions) != 1:
        return [f"expected one version resource, found {len(versions)}"]
    blocks = list(version_blocks(next(iter(versions.values()))))
    if not blocks or blocks[0][0] != "VS_VERSION_INFO":
        return ["version resource does not start with a VS_VERSION_INFO block"]
    _, fixed, children = blocks[0]
    failures = []
    if len(fixed) < 52 or u32(fixed, 0) != 0xFEEF04BD:
        failures.append("VS_FIXEDFILEINFO missing or without its signature")
    else:
        for what, at in (("file", 8), ("product", 16)):
            ms, ls = struct.unpack_from("<II", fixed, at)
            got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            if got != VERSION:
                failures.append(f"fixed {what} version is {got}, expected {VERSION}")
    strings = {}
    for key, _, tables in children:
        if key == "StringFileInfo":
            for _, _, entries in tables:
                for name, value, _ in entries:
                    strings[name] = value.decode("utf-16-le").split("\0")[0]
    for name, want in (("InternalName", INTERNAL_NAME), ("FileDescription", FILE_DESCRIPTION),
                       ("FileVersion", "1.3.0.0"), ("ProductVersion", "1.3.0.0")):
        if strings.get(name) != want:
            failures.append(f"version string {name} is {strings.get(name)!r}, expected {want!r}")
    return failures


def check_icon_image(size, data):
    """Problems of one RT_ICON image that should be SIZE x SIZE with 32-bit colour and alpha."""
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        width, height, depth, colour = struct.unpack_from(">IIBB", data, 16)
        if (width, height) != (size, size):
            return [f"icon {size}: PNG is {width}x{height}"]
        if (depth, colour) != (8, 6):
            return [f"icon {size}: PNG has bit depth {depth}, colour type {colour}; "
                    f"expected 8-bit RGBA (colour type 6)"]
        return []
    header, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data, 0)
    if header != 40:
        return [f"icon {size}: neither PNG nor BITMAPINFOHEADER (header size {header})"]
    if (width, height) != (size, 2 * size):
        return [f"icon {size}: bitmap is {width}x{height}, expected {size}x{2 * size}"]
    if bits != 32 or planes != 1 or compression != 0:
        return [f"icon {size}: bitmap has {bits} bits per pixel, {planes} planes, "
                f"compression {compression}; expected 32, 1, 0"]
    alpha = data[40 + 3:40 + 4 * size * size:4]
    if len(alpha) != size * size:
        return [f"icon {size}: bitmap data is truncated"]
    if min(alpha) != 0 or max(alpha) != 255:
        return [f"icon {size}: alpha runs from {min(alpha)} to {max(alpha)}; "
                f"the tile should be opaque and its corners transparent"]
    return []


def check_icons(res):
    groups = res.get(RT_GROUP_ICON, {})
    if len(groups) != 1:
        return [f"expected one icon group, found {len(groups)}"]
    group = next(iter(groups.values()))
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if (reserved, kind) != (0, 1):
        return [f"icon group header is ({reserved}, {kind}), expected (0, 1)"]
    icons = res.get(RT_ICON, {})
    failures = []
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", group,
                                                                          6 + 14 * i)
        size = width or 256
        sizes.append(size)
        if (height or 256) != size:
            failures.append(f"icon group entry {i} is {size}x{height or 256}, not square")
        if bits != 32:
            failures.append(f"icon group entry {size}: {bits} bits per pixel, expected 32")
        data = icons.get(icon_id)
        if data is None:
            failures.append(f"icon group entry {size} names icon {icon_id}, which is missing")
            continue
        if len(data) != nbytes:
            failures.append(f"icon {size}: group says {nbytes} bytes, resource has {len(data)}")
        failures += check_icon_image(size, data)
    if sorted(sizes) != ICON_SIZES:
        failures.append(f"icon sizes are {sorted(sizes)}, expected {ICON_SIZES}")
    return failures


def c_string(pe, rva, limit=256):
    for s in pe["sections"]:
        if s["rva"] <= rva < s["rva"] + s["raw_size"]:
            start = s["raw_ptr"] + rva - s["rva"]
            end = pe["data"].find(b"\0", start, start + limit)
            if end < 0:
                raise BadImage(f"string at RVA {rva:#x} is not terminated")
            return pe["data"][start:end].decode("ascii")
    raise BadImage(f"string at RVA {rva:#x} lies in no section's file data")


def thunk_names(pe, rva):
    """Function names (or #ordinals) of a 64-bit import name table."""
    names = []
    while True:
        entry = struct.unpack("<Q", rva_bytes(pe, rva, 8))[0]
        if entry == 0:
            return names
        if entry & (1 << 63):
            names.append(f"#{entry & 0xFFFF}")
        else:
            names.append(c_string(pe, (entry & 0x7FFFFFFF) + 2))
        rva += 8


def ordinary_imports(pe):
    """{dll name: [functions]} from the import directory (data directory 1)."""
    imports = {}
    rva, size = pe["dirs"][1] if len(pe["dirs"]) > 1 else (0, 0)
    while size:
        lookup, _, _, name, first = struct.unpack("<IIIII", rva_bytes(pe, rva, 20))
        if name == 0:
            return imports
        imports[c_string(pe, name).lower()] = thunk_names(pe, lookup or first)
        rva += 20
    return imports


def delay_descriptor(pe, rva):
    """(dll name, [functions], {module handle and address table RVAs}) when the 32 bytes at rva
    form a delay-load descriptor, else None: RVA-based attributes, a name ending in .dll, and
    handle, address and name tables inside the image."""
    try:
        attrs, name, hmod, iat, int_, _bound, _unload, stamp = struct.unpack(
            "<8I", rva_bytes(pe, rva, 32))
        if attrs != 1 or stamp != 0 or 0 in (name, hmod, iat, int_):
            return None
        dll = c_string(pe, name, 64)
        if not re.fullmatch(r"[A-Za-z0-9_.\-]+\.dll", dll, re.IGNORECASE):
            return None
        rva_bytes(pe, hmod, 8)
        rva_bytes(pe, iat, 8)
        slots = {"module handle": hmod, "address table": iat}
        return dll.lower(), thunk_names(pe, int_), slots
    except (BadImage, UnicodeDecodeError, struct.error):
        return None


def delay_imports(pe):
    """{dll name: ([functions], {slot: RVA})} of the delay-load descriptors. MSVC records them in
    data directory 13; GNU ld 2.40 leaves that entry empty although dlltool's descriptors follow
    the same layout, so without it every 4-byte-aligned place of the image is tried."""
    found = {}
    rva, size = pe["dirs"][13] if len(pe["dirs"]) > 13 else (0, 0)
    if size:
        while (entry := delay_descriptor(pe, rva)) is not None:
            found[entry[0]] = entry[1:]
            rva += 32
        return found
    for s in pe["sections"]:
        for at in range(s["rva"], s["rva"] + min(s["vsize"], s["raw_size"]) - 31, 4):
            entry = delay_descriptor(pe, at)
            if entry is not None:
                found[entry[0]] = entry[1:]
    return found


def check_imports(pe):
    ordinary = ordinary_imports(pe)
    delayed = delay_imports(pe)
    print("ordinary imports:", ", ".join(sorted(ordinary)))
    print("delay imports:", "; ".join(f"{dll} ({', '.join(sorted(functions))})"
                                      for dll, (functions, _) in sorted(delayed.items())))
    failures = [f"{dll} is imported the ordinary way but is not a KnownDLL: a copy beside the "
                f"program would be loaded" for dll in sorted(ordinary)
                if dll not in KNOWN_DLLS and not dll.startswith("api-ms-win-")]
    failures += [f"{dll} is not delay-loaded" for dll in sorted(DELAY_LOADED - set(delayed))]
    failures += [f"unexpected delay-loaded DLL {dll}" for dll in sorted(set(delayed) - DELAY_LOADED)]
    failures += [f"delay-loaded {dll} lists no functions" for dll in sorted(delayed)
                 if not delayed[dll][0]]
    # The loader helper stores the module handle and every resolved address at run time; in a
    # read-only section the first delay-loaded call faults.
    for dll, (_, slots) in sorted(delayed.items()):
        for slot, rva in slots.items():
            section = next((s for s in pe["sections"]
                            if s["rva"] <= rva < s["rva"] + max(s["vsize"], s["raw_size"])), None)
            if section is None or not section["flags"] & SCN_WRITE:
                where = section["name"] if section else "no section"
                failures.append(f"delay-loaded {dll}: {slot} lies in {where}, which is read-only")
    imported = list(ordinary.items()) + [(dll, names) for dll, (names, _) in delayed.items()]
    failures += [f"{dll} {name} is imported, which Windows 8.1 lacks: the program would not "
                 f"start there" for dll, names in sorted(imported)
                 for name in names if name in NEWER_THAN_WIN81]
    # Without this call at start-up the delay-loaded DLLs would be searched for like any other.
    if "SetDefaultDllDirectories" not in ordinary.get("kernel32.dll", []):
        failures.append("SetDefaultDllDirectories is not imported: nothing limits where the "
                        "delay-loaded DLLs come from")
    return failures


def resource_table_stamps(pe):
    """TimeDateStamp of every table of the resource directory tree."""
    if len(pe["dirs"]) <= 2 or pe["dirs"][2][1] == 0:
        return []
    rsrc = rva_bytes(pe, *pe["dirs"][2])
    stamps, tables, seen = [], [0], set()
    while tables:
        offset = tables.pop()
        if offset in seen:
            raise BadImage("resource directory tables form a loop")
        seen.add(offset)
        stamps.append(u32(rsrc, offset + 4))
        count = u16(rsrc, offset + 12) + u16(rsrc, offset + 14)
        for i in range(count):
            target = u32(rsrc, offset + 16 + 8 * i + 4)
            if target & 0x80000000:
                tables.append(target & 0x7FFFFFFF)
    return stamps


def check_time_stamps(pe):
    """A build that stamps its time into the image differs from every other build of the same
    sources. A stamp of a day's or an hour's precision would pass a comparison of two builds made
    in a row, so every stamp must be zero."""
    failures = []
    if pe["time_stamp"]:
        failures.append(f"COFF header time stamp is {pe['time_stamp']:#x}, not 0")
    nonzero = [s for s in resource_table_stamps(pe) if s]
    if nonzero:
        failures.append(f"{len(nonzero)} resource directory tables carry a time stamp "
                        f"(first {nonzero[0]:#x})")
    if len(pe["dirs"]) > 6 and pe["dirs"][6][1]:
        rva, size = pe["dirs"][6]
        debug = rva_bytes(pe, rva, size)
        for at in range(0, size - 27, 28):
            stamp, kind = u32(debug, at + 4), u32(debug, at + 12)
            if stamp:
                failures.append(f"debug directory entry of type {kind} has time stamp {stamp:#x}")
    return failures


def main():
    exe = sys.argv[1]
    with open(exe, "rb") as f:
        data = f.read()
    failures = []
    try:
        pe = read_pe(data)
        failures += check_imports(pe)
        if pe["machine"] != 0x8664:
            failures.append(f"machine {pe['machine']:#x} is not x86-64")
        if pe["subsystem"] != 2:
            failures.append(f"subsystem {pe['subsystem']} is not the GUI subsystem (2)")
        failures += check_hardening(pe)
        failures += check_time_stamps(pe)
        res = resources(pe)
        print("resource types:", sorted(res, key=str))
        failures += check_manifest(res)
        failures += check_version(res)
        failures += check_icons(res)
    except (BadImage, struct.error, UnicodeDecodeError) as e:
        failures.append(f"cannot read the image: {e}")
    for f in failures:
        print("FAIL:", f)
    print("exe checks:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
