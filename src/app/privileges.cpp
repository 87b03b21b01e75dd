#include "app/privileges.h"

#include <cstdio>

#include "config/connection.h"
#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/cldapi/filter_status.h"
#include "platform/win32/strings.h"

namespace {

constexpr const char16_t* kStartCommand = u"sudo systemctl start nimbrel-filterd";
// How FilterServiceProblem begins when the service named what it lacks.
constexpr const char* kCannotRun = "nimbrel-filterd cannot run: ";

}  // namespace

std::u16string FilterServiceNotice() {
  return std::u16string(u"Синхронизация не запущена: служба nimbrel-filterd недоступна. Запустите её: ") +
         kStartCommand;
}

std::u16string FilterServiceStatusLines() {
  std::u16string text;
  text += u"   Синхронизация не запущена: служба nimbrel-filterd недоступна\r\n";
  text += u"   Запустите её:\r\n";
  text += std::u16string(u"     ") + kStartCommand + u"\r\n";
  return text;
}

bool ReportFilterServiceUnreachable(std::size_t configuredPartitions) {
  if (ConnectionTable.empty()) return false;
  const std::string problem = platform::cf::FilterServiceProblem();
  if (problem.empty()) return false;
  // A service that cannot run on this kernel said why: that text, not the
  // generic one, goes to the balloon, the log and the status.
  const bool refused = problem.rfind(kCannotRun, 0) == 0;
  const std::u16string reason = platform::Utf8ToWide(problem);
  const std::u16string notice = refused ? u"Синхронизация не запущена: " + reason : FilterServiceNotice();

  std::printf("Start refused: the filter service is not running: %s; start it with %s\n",
              problem.c_str(), platform::WideToUtf8(kStartCommand).c_str());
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
                          (refused ? u"   " + notice + u"\r\n" : FilterServiceStatusLines()));
  }
  return true;
}
