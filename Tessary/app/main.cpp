#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>

#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/AppResources.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"

int main(int argc, char** argv) {
  using namespace tessary;
  // A phone that goes away mid-send must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM (logout, a service manager), SIGINT and SIGHUP quit like Quit does, so the agent
  // is stopped and the phone and relay are told. Blocked before any thread starts, so every
  // thread inherits the mask and the signals arrive only through the descriptor.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quitSignals, s);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  int quitFd = signalfd(-1, &quitSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (quitFd < 0) pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);  // then they end the host as before
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tessary");
  initializeAppResources();

  std::vector<std::string> arguments(argv, argv + argc);
  auto settings = std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::defaultPath());
  MacHostModel model(MacHostModel::Dependencies::system(arguments, settings));

  MacHostRootView::Options options;
  options.arguments = arguments;
  TessaryHostApp host(model, std::move(options));
  std::unique_ptr<QSocketNotifier> quitNotifier;
  if (quitFd >= 0) {
    quitNotifier = std::make_unique<QSocketNotifier>(quitFd, QSocketNotifier::Read);
    QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, [quitFd] {
      signalfd_siginfo info;
      while (::read(quitFd, &info, sizeof info) == sizeof info) {
      }
      QApplication::quit();
    });
  }
  int status = app.exec();
  quitNotifier.reset();
  if (quitFd >= 0) ::close(quitFd);
  return status;
}
