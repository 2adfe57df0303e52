#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "Tessary/app/MacHostModel.hpp"
#include "Tessary/views/AppResources.hpp"
#include "Tessary/views/QRCodeView.hpp"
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

  QWidget window;
  window.setObjectName("main");
  window.setWindowTitle("Tessary");
  auto* layout = new QVBoxLayout(&window);
  auto* status = new QLabel(&window);
  status->setObjectName("listenerStatus");
  status->setTextFormat(Qt::PlainText);
  auto* qr = new QRCodeView(&window);
  qr->setObjectName("pairingQRCode");
  auto* refresh = new QPushButton("Refresh code", &window);
  layout->addWidget(status);
  layout->addWidget(qr, 1);
  layout->addWidget(refresh);
  auto update = [&] {
    status->setText(QString::fromStdString(model.listenerStatus()));
    qr->setValue(model.pairingPayload() ? model.pairingPayload()->pairingURL() : std::string());
  };
  QObject::connect(&model, &MacHostModel::listenerStatusChanged, &window, update);
  QObject::connect(&model, &MacHostModel::pairingPayloadChanged, &window, update);
  QObject::connect(refresh, &QPushButton::clicked, &model, [&] { model.refreshPairingPayload(true); });
  update();
  window.resize(420, 520);
  window.show();
  return app.exec();
}
