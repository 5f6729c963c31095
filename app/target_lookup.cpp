#include "app/target_lookup.h"

#include "core/report.h"
#include "core/tools.h"
#include "probes/tcp_connect.h"
#include "targets/targets.h"

#include <cstdint>

bool LookUpToolTarget(int tool, const std::wstring& text, int port, sockaddr_in& target)
{
    bool found = false;
    if (tool == TOOL_TCPING) {
        found = ResolveTcpTarget(text, port, target);
    } else {
        uint32_t address = 0;
        found = ResolveIPv4(text, address);
        target = {};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = address;
    }
    if (!found && !StopFlags[tool].load()) PostLookupFailed(tool);
    return found;
}

std::wstring LookupStatusText(int tool, const std::wstring& text)
{
    uint32_t value = 0;
    if (ParseIPv4(text, value)) return {};
    return std::wstring(ToolNames[tool]) + L" 域名解析中… " + text;
}
