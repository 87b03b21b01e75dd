// The application object: one instance at a time (the named mutex
// "Nimbrel"), the file-manager extension registered for the time the program
// runs, and the main window until an Exit command ends it.
//
// Thread-safety: runs on the main thread, which becomes the user-interface
// thread. The QApplication must exist before InitInstance is called.
#pragma once

#include <functional>
#include <string>
#include <vector>

class CTarnwellApp {
 public:
  // The extension program beside the executable and its two argument lists.
  static constexpr char16_t kExtensionProgram[] = u"nimbrel-context-menu";
  static const std::vector<std::u16string>& RegisterArguments();
  static const std::vector<std::u16string>& UnregisterArguments();

  CTarnwellApp();

  // Runs the program: the single-instance check, registration, the main
  // window until Exit (or SIGTERM, SIGHUP, SIGINT, which run Exit),
  // unregistration. Always returns false (the process
  // then ends), as the framework's start-up routine does.
  bool InitInstance();

  // What the application shows and runs; tests replace them. messageBox
  // shows a modal box with an OK button; runProgram runs a program with an
  // argument list and waits for it; runWindow runs the main window until it
  // ends (the window is created and initialised already).
  std::function<void(const std::u16string& text, const std::u16string& caption)> messageBox;
  std::function<void(const std::u16string& program, const std::vector<std::u16string>& arguments)> runProgram;
  std::function<void(class CTarnwellDlg& window)> runWindow;

  // The extension program's path: the executable's folder and its name.
  // Empty when the folder is not known.
  static std::u16string ExtensionPath();
};
