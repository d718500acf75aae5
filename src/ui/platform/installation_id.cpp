#include "ui/platform/installation_id.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSysInfo>
#include <QUuid>

#include "core/version_info.h"

namespace vx {

std::string installation_id() {
  QByteArray machine = QSysInfo::machineUniqueId();
  if (machine.isEmpty()) machine = QUuid::createUuid().toByteArray();
  QByteArray data(PROGRAM_TITLE.data(), static_cast<qsizetype>(PROGRAM_TITLE.size()));
  data += ':';
  data += machine;
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace vx
