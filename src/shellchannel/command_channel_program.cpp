// The program's form of the channel: commands go to OnShellCommand.
#include "shellchannel/command_channel.h"

CommandChannel::CommandChannel(ShellCommandUi& ui, UiDispatcher dispatch)
    : CommandChannel(
          std::move(dispatch),
          [&ui](std::uint64_t code, const std::u16string& path) {
            return OnShellCommand(code, path, ui);
          },
          platform::CommandSocketPath()) {}
