#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/app/TessaryHostApp.hpp"
#include "Tessary/views/AppResources.hpp"
#include "platform/settings/JsonFileSettingsStore.hpp"

int main(int argc, char** argv) {
  using namespace tessary;
  // A phone that goes away mid-send must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tessary");
  initializeAppResources();

  std::vector<std::string> arguments(argv, argv + argc);
  auto settings = std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::defaultPath());
  MacHostModel model(MacHostModel::Dependencies::system(arguments, settings));

  MacHostRootView::Options options;
  options.arguments = arguments;
  TessaryHostApp host(model, std::move(options));
  return app.exec();
}
