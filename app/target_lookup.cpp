/*
 * Resolves a tool's typed target on its worker thread and, unless the tool's stop flag is up,
 * tells the window of a failure. TCPing goes through its own resolver with the port; the other
 * tools accept only an IPv4 result.
 */
#include "app/target_lookup.h"

#include "core/report.h"
#include "core/tools.h"
#include "probes/tcp_connect.h"
#include "targets/targets.h"

#include <cstdint>

bool LookUpToolTarget(int tool, const std::wstring& text, int port, SOCKADDR_INET& target)
{
    if (tool == TOOL_TCPING) {
        const bool found = ResolveTcpTarget(text, port, target);
        if (!found && !StopFlags[tool].load()) PostLookupFailed(tool, false);
        return found;
    }
    ResolvedTarget resolved;
    const bool found = ResolveTarget(text, resolved);
    if (!found || resolved.isIPv6) {
        // found is passed as the IPv6-only flag: when it is true here, the name resolved but only
        // to IPv6.
        if (!StopFlags[tool].load()) PostLookupFailed(tool, found);
        return false;
    }
    target = {};
    target.Ipv4.sin_family = AF_INET;
    target.Ipv4.sin_addr.s_addr = resolved.ipv4;
    return true;
}

std::wstring LookupStatusText(int tool, const std::wstring& text)
{
    uint32_t value = 0;
    IPv6Address literal;
    // Either literal form returns an empty text, so no status line is shown for it.
    if (ParseIPv4(text, value) || ParseIPv6(text, literal)) return {};
    return std::wstring(ToolNames[tool]) + L" 域名解析中… " + text;
}
