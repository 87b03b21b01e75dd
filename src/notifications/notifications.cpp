/*
 * Builds the user-facing status texts and passes them, along with balloons, to the sink recorded
 * in mainDialog. The Compose functions only build text, from their arguments, the settings and
 * ConnectionTable. The Show functions load the sink pointer once and return quietly when it is
 * null. The active status also reads uploadCount and downloadCount at the moment it is shown.
 * Every line ends with CR LF.
 */
#include "notifications/notifications.h"

#include "config/connection.h"

std::atomic<NotificationSink*> mainDialog{nullptr};
std::atomic<std::uint32_t> uploadCount{0};
std::atomic<std::uint32_t> downloadCount{0};

namespace {

constexpr char16_t kLineEnd[] = u"\r\n";

// std::to_string yields only ASCII digits and '-', so widening each char to char16_t gives the
// same text.
std::u16string Number(long long value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// Every status text starts with the product line, the "Состояние:" heading and the state indented
// by three spaces.
std::u16string FirstLines(const std::u16string& state) {
  std::u16string text;
  text += kProductTitle;
  text += u' ';
  text += kProductVersion;
  text += u' ';
  text += kBuildText;
  text += kLineEnd;
  text += u"Состояние:";
  text += kLineEnd;
  text += u"   " + state + kLineEnd;
  return text;
}

// The last component of a naming file's path ("/" or "\" separate).
std::u16string FileNameOf(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// For example, 3 uploads and 12 downloads give "[ 3, 12 ]".
std::u16string ComposeCounters(std::uint32_t uploads, std::uint32_t downloads) {
  return u"[ " + Number(uploads) + u", " + Number(downloads) + u" ]";
}

std::u16string ComposeInactiveStatus(const std::u16string& state, std::size_t partitions,
                                     std::int32_t errors) {
  std::u16string text = FirstLines(state);
  text += u"   Задано подключений: " + Number(static_cast<long long>(partitions)) + kLineEnd;
  // The inactive form always reports zero active connections, whatever ConnectionTable holds.
  text += u"   Активных подключений: 0";
  text += kLineEnd;
  text += u"   Количество ошибок подключений: " + Number(errors) + kLineEnd;
  return text;
}

std::u16string ComposeActiveStatus(const std::u16string& state, const AppSettings& settings) {
  std::u16string text = FirstLines(state);
  text += u"   Задано подключений: " + Number(static_cast<long long>(settings.partitions.size())) +
          kLineEnd;
  // The first letter of this label is the Latin capital C.
  text += u"   Cписок подключений:\r\n";
  // Partitions are listed in the map's key order. The naming-file line appears only when filePath
  // is non-empty, which happens when the partition's NAMING was a string.
  for (const auto& [name, partition] : settings.partitions) {
    text += u"     " + Number(partition.number) + u". " + partition.name + u":\r\n";
    text += u"\t   Локальная папка: " + partition.localPath + kLineEnd;
    std::u16string namingFile = FileNameOf(partition.naming.filePath);
    if (!namingFile.empty()) text += u"\t   Файл нейминга: " + namingFile + kLineEnd;
  }
  // Connection numbers follow in table order, separated by commas with no spaces, e.g. " (1,3)".
  // With no connections only the count 0 is shown.
  text += u"   Активные подключения: " + Number(static_cast<long long>(ConnectionTable.size()));
  if (!ConnectionTable.empty()) {
    text += u" (";
    bool first = true;
    for (const auto& [id, connection] : ConnectionTable) {
      if (!first) text += u',';
      first = false;
      text += Number(connection.config.number);
    }
    text += u')';
  }
  text += kLineEnd;
  text += u"   Количество ошибок подключений: 0";
  text += kLineEnd;
  return text;
}

bool ShowBalloon(const std::u16string& text) {
  // The sink is loaded once, so the null test and the call use the same pointer even if it is
  // cleared in between.
  NotificationSink* target = mainDialog.load();
  if (target == nullptr) return false;
  // substr counts UTF-16 code units, so the text is cut after 255 of them.
  return target->showBalloon(kBalloonTitle, text.substr(0, kBalloonTextLimit));
}

void ShowActiveStatus(const std::u16string& state) {
  NotificationSink* target = mainDialog.load();
  if (target == nullptr) return;
  target->setCountersText(ComposeCounters(uploadCount.load(), downloadCount.load()));
  // The partition list comes from the settings the sink itself holds, not from ConnectionTable.
  target->setStatusText(ComposeActiveStatus(state, target->settings()));
}

void ShowInactiveStatus(const std::u16string& state, std::size_t partitions,
                        std::int32_t errors) {
  NotificationSink* target = mainDialog.load();
  if (target == nullptr) return;
  // Same text as ComposeCounters(0, 0).
  target->setCountersText(u"[ 0, 0 ]");
  target->setStatusText(ComposeInactiveStatus(state, partitions, errors));
}
