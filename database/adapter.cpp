#include "database/adapter.h"

namespace KestravaDL {

DBAdapter::DBAdapter(const DBConnectionSettings& settings) : DBAdapter(std::u16string(), settings) {}

DBAdapter::DBAdapter(std::u16string connectionName, const DBConnectionSettings& settings)
    : databaseName_(settings.databaseName),
      userName_(settings.userName),
      password_(settings.password),
      hostName_(settings.hostName),
      provider_(settings.provider),
      connectionName_(std::move(connectionName)) {
  CurrentProviderKind = provider_;
}

DBAdapter::~DBAdapter() = default;

retcode DBAdapter::Connect(bool createIfMissing) {
  connection_.reset();
  connection_ = std::make_unique<QtSqlConnection>(connectionName_);
  return connection_->Open(*this, createIfMissing);
}

}  // namespace KestravaDL
