#include "app/privileges.h"

#include <cstdio>

#include "config/connection.h"
#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/win32/capability.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace {

std::u16string Widen(const char* text) { return platform::Utf8ToWide(text); }

// The capabilities in setcap's lower-case spelling, joined by ",".
std::u16string SetcapList(const std::vector<std::u16string>& missing) {
  std::u16string list;
  for (const std::u16string& name : missing) {
    if (!list.empty()) list += u',';
    for (char16_t c : name) list += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
  }
  return list;
}

std::u16string Joined(const std::vector<std::u16string>& missing) {
  std::u16string text;
  for (const std::u16string& name : missing) {
    if (!text.empty()) text += u", ";
    text += name;
  }
  return text;
}

std::u16string ExecutablePath() {
  WCHAR buffer[4096] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
  if (length == 0 || length >= 4096) return u"nimbrel";
  return std::u16string(buffer, length);
}

std::u16string GrantCommand(const std::vector<std::u16string>& missing,
                            const std::u16string& executablePath) {
  return u"sudo setcap " + SetcapList(missing) + u"+ep '" + executablePath + u"'";
}

}  // namespace

std::vector<std::u16string> MissingStartPrivileges() {
  if (ConnectionTable.empty()) return {};
  std::vector<std::u16string> missing;
  if (!platform::HoldsCapability(platform::Capability::FileContentEvents)) {
    missing.push_back(Widen(platform::CapabilityName(platform::Capability::FileContentEvents)));
  }
  bool anyFs = false;
  for (const auto& [id, connection] : ConnectionTable) anyFs |= connection.config.transport == kTransportFs;
  if (anyFs && !platform::HoldsCapability(platform::Capability::Backup)) {
    missing.push_back(Widen(platform::CapabilityName(platform::Capability::Backup)));
  }
  return missing;
}

std::u16string MissingPrivilegesNotice(const std::vector<std::u16string>& missing,
                                       const std::u16string& executablePath) {
  return u"Синхронизация не запущена: у программы нет прав " + Joined(missing) +
         u". Запустите её от имени root или выдайте права: " + GrantCommand(missing, executablePath);
}

std::u16string MissingPrivilegesStatusLines(const std::vector<std::u16string>& missing,
                                            const std::u16string& executablePath) {
  std::u16string text;
  text += u"   Синхронизация не запущена: нет прав " + Joined(missing) + u"\r\n";
  text += u"   Запустите программу от имени root или выдайте права:\r\n";
  text += u"     " + GrantCommand(missing, executablePath) + u"\r\n";
  return text;
}

bool ReportMissingStartPrivileges(std::size_t configuredPartitions) {
  const std::vector<std::u16string> missing = MissingStartPrivileges();
  if (missing.empty()) return false;
  const std::u16string executable = ExecutablePath();
  const std::u16string notice = MissingPrivilegesNotice(missing, executable);

  std::printf("Start refused: missing capabilities %s; grant them with %s or run as root\n",
              platform::WideToUtf8(Joined(missing)).c_str(),
              platform::WideToUtf8(GrantCommand(missing, executable)).c_str());
  std::fflush(stdout);
  ShowBalloon(notice);
  for (auto& [id, connection] : ConnectionTable) {
    try {
      OpenLog(connection);
    } catch (...) {
      // A log folder that cannot be tested only loses the line.
    }
    WriteLog(connection, notice);
  }
  if (NotificationSink* target = mainDialog.load()) {
    target->setCountersText(u"[ 0, 0 ]");
    target->setStatusText(ComposeInactiveStatus(u"Неактивно", configuredPartitions,
                                                 static_cast<std::int32_t>(ConnectionTable.size())) +
                          MissingPrivilegesStatusLines(missing, executable));
  }
  return true;
}
