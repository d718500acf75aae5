/*
 * Derives the text that names this installation to services by hashing the program title, a colon
 * and a machine identifier.
 */
#include "ui/platform/installation_id.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSysInfo>
#include <QUuid>

#include "core/version_info.h"

namespace vx {

std::string installation_id_for(std::string_view machine) {
  // Static, so repeated calls without a machine identifier hash the same random value and agree
  // within the run.
  static const QByteArray this_run = QUuid::createUuid().toByteArray();
  QByteArray id(machine.data(), static_cast<qsizetype>(machine.size()));
  if (id.isEmpty()) id = this_run;
  QByteArray data(PROGRAM_TITLE.data(), static_cast<qsizetype>(PROGRAM_TITLE.size()));
  data += ':';
  data += id;
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

std::string installation_id() {
  static const std::string id = installation_id_for(QSysInfo::machineUniqueId().toStdString());
  return id;
}

}  // namespace vx
