// The status texts and balloons, through a recording status target.
#include "notifications/notifications.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/connection.h"

namespace {

// Stands in for the main dialog. Each override stores what it would have shown, holding the mutex
// so recorded values stay consistent if the notification code calls from several threads.
class RecordingTarget : public NotificationSink {
 public:
  bool showBalloon(const std::u16string& title, const std::u16string& text) override {
    std::lock_guard lock(mutex);
    balloons.push_back(title + u"|" + text);
    // Returning true reports the balloon as shown, and ShowBalloon passes that result back to its
    // caller.
    return true;
  }
  void setCountersText(const std::u16string& text) override {
    std::lock_guard lock(mutex);
    counters = text;
  }
  void setStatusText(const std::u16string& text) override {
    std::lock_guard lock(mutex);
    status = text;
  }
  // The status text reads its partition list from these settings.
  const AppSettings& settings() const override { return appSettings; }

  std::mutex mutex;
  AppSettings appSettings;
  std::vector<std::u16string> balloons;
  std::u16string counters;
  std::u16string status;
};

// Builds an FTP partition on folders with local path /srv/<name>. The naming path is set only so
// the status text can show its file name.
PartitionConfig Partition(std::u16string name, int number, std::u16string namingPath) {
  PartitionConfig config;
  config.name = std::move(name);
  config.number = number;
  config.transport = kTransportFtp;
  config.applied = kAppliedFolders;
  config.localPath = u"/srv/" + config.name;
  config.naming.filePath = std::move(namingPath);
  return config;
}

class StatusTest : public ::testing::Test {
 protected:
  // Resets the connection table and the global counters, then installs target as the global
  // mainDialog that the notification functions write to. TearDown clears the global again before
  // target is destroyed.
  void SetUp() override {
    ResetConnectionTableForTests();
    uploadCount = 0;
    downloadCount = 0;
    mainDialog = &target;
  }
  void TearDown() override {
    mainDialog = nullptr;
    ResetConnectionTableForTests();
  }
  RecordingTarget target;
};

TEST_F(StatusTest, InactiveTextAndCounters) {
  // The inactive text takes its counters from its arguments, so "[ 0, 0 ]" shows despite
  // uploadCount being 4.
  uploadCount = 4;
  ShowInactiveStatus(u"Неактивно", 0, 0);
  EXPECT_EQ(target.counters, u"[ 0, 0 ]");
  EXPECT_EQ(target.status,
            u"Orvane-Nimbrel v0.1 2104291\r\n"
            u"Состояние:\r\n"
            u"   Неактивно\r\n"
            u"   Задано подключений: 0\r\n"
            u"   Активных подключений: 0\r\n"
            u"   Количество ошибок подключений: 0\r\n");
}

TEST_F(StatusTest, ActiveTextWithoutPartitions) {
  ShowActiveStatus(u"Активно");
  EXPECT_EQ(target.status,
            u"Orvane-Nimbrel v0.1 2104291\r\n"
            u"Состояние:\r\n"
            u"   Активно\r\n"
            u"   Задано подключений: 0\r\n"
            u"   Cписок подключений:\r\n"
            u"   Активные подключения: 0\r\n"
            u"   Количество ошибок подключений: 0\r\n");
}

TEST_F(StatusTest, ActiveTextListsPartitionsAndConnections) {
  PartitionConfig first = Partition(u"alpha", 1, u"/opt/nimbrel/Naming/rules.json");
  // beta has no naming path, so its entry below has no naming-file line.
  PartitionConfig second = Partition(u"beta", 2, u"");
  target.appSettings.partitions = {{first.name, first}, {second.name, second}};
  createConnections(target.appSettings);
  uploadCount = 3;
  downloadCount = 12;
  ShowActiveStatus(u"Активно");
  // The active text reads the global counters, giving "[ 3, 12 ]".
  EXPECT_EQ(target.counters, u"[ 3, 12 ]");
  // Only the last part of the naming path appears, rules.json. The active line gives a count
  // followed by the partition numbers, 2 (1,2).
  EXPECT_EQ(target.status,
            u"Orvane-Nimbrel v0.1 2104291\r\n"
            u"Состояние:\r\n"
            u"   Активно\r\n"
            u"   Задано подключений: 2\r\n"
            u"   Cписок подключений:\r\n"
            u"     1. alpha:\r\n"
            u"\t   Локальная папка: /srv/alpha\r\n"
            u"\t   Файл нейминга: rules.json\r\n"
            u"     2. beta:\r\n"
            u"\t   Локальная папка: /srv/beta\r\n"
            u"   Активные подключения: 2 (1,2)\r\n"
            u"   Количество ошибок подключений: 0\r\n");
}

TEST_F(StatusTest, BalloonTextIsCutAndTitled) {
  // The 300-character text must arrive cut to its first 255 characters. A call without text must
  // still send the title, with nothing after the separator.
  std::u16string longText(300, u'ж');
  EXPECT_TRUE(ShowBalloon(longText));
  EXPECT_TRUE(ShowBalloon());
  ASSERT_EQ(target.balloons.size(), 2u);
  EXPECT_EQ(target.balloons[0], u"Orvane: Nimbrel v0.1|" + std::u16string(255, u'ж'));
  EXPECT_EQ(target.balloons[1], u"Orvane: Nimbrel v0.1|");
}

TEST_F(StatusTest, NoTargetMeansNothingShown) {
  // With no mainDialog, ShowBalloon reports false and the status calls change nothing on the
  // detached target.
  mainDialog = nullptr;
  EXPECT_FALSE(ShowBalloon(u"x"));
  ShowActiveStatus(u"Активно");
  ShowInactiveStatus(u"Неактивно", 1, 0);
  EXPECT_TRUE(target.balloons.empty());
  EXPECT_TRUE(target.status.empty());
}

}  // namespace
