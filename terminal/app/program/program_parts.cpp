#include "kiostar/program/program_parts.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/program/globals.h"
#include "kiostar/priceplans/price_plan.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/log.h"

#include <stdexcept>

namespace kiostar {

ProgramParts::ProgramParts() = default;

ProgramParts::~ProgramParts()
{
    if (XMLConfig == config_.get())
        XMLConfig = nullptr;
    // The session must close before its settings store and codec go.
    session_.reset();
}

void ProgramParts::SetPricePlanDisplayModes()
{
    priceplans::SetPricePlanDisplayModes();
}

void ProgramParts::WriteDefaultConfiguration(const QString& path)
{
    std::string error;
    if (!WriteDefaultConfigIfMissing(path.toStdString(), &error))
        throw std::runtime_error(error);
}

void ProgramParts::OpenConfiguration(const QString& path)
{
    settings_.reset();
    XMLConfig = nullptr;
    config_ = std::make_unique<TXMLConfig>(path.toStdString(), kDefaultConfigText);
    XMLConfig = config_.get();
    if (!config_->loadProblem().empty())
        kv::log::warning("Configuration: " + config_->loadProblem());
    settings_ = std::make_unique<SettingsModel>(*config_, ProgramFolder);
}

QString ProgramParts::ConfigurationProblem()
{
    return config_ ? QString::fromStdString(config_->loadProblem()) : QString();
}

QString ProgramParts::ConfiguredSerialPort()
{
    if (!config_)
        return {};
    return QString::fromStdString(config_->ReadString("cc-talk", "port", ""));
}

void ProgramParts::LoadSettings()
{
    if (!settings_)
        throw std::runtime_error("no configuration is open");
    settings_->LoadSettings();
    AppName = settings_->appName();
    AppID = settings_->appId();
    ConfiguredPort = settings_->configuredPort();
}

void ProgramParts::LoadDBSettings()
{
    if (!session_) {
        store_ = db::makeRegistryStore();
        codec_ = db::makeSecretBox();
        QString error;
        db::InstallDefaults defaults = db::readInstallDefaults(db::defaultInstallDefaultsPath(), &error);
        if (!defaults.valid)
            kv::log::warning("Database server defaults: " + error.toStdString());
        session_ = std::make_unique<db::DbSession>(*store_, *codec_, defaults);
    }
    if (!session_->LoadDBSettings())
        throw std::runtime_error(session_->lastError().toStdString());
    const db::DbSettings& s = session_->settings();
    kv::log::info("Database server settings: " + s.host.toStdString() + ":" + s.port.toStdString() + " from the " +
                  (db::dbServerHive(*store_) == db::Hive::LocalMachine ? "machine's" : "user's") + " settings");
}

bool ProgramParts::DBConnected()
{
    if (!session_ || !session_->DBConnected())
        return false;
    if (session_->connectionAlive())
        return true;
    kv::log::warning("The database server dropped the terminal's session");
    return false;
}

bool ProgramParts::ConnectDB()
{
    if (!session_)
        return false;
    if (session_->ConnectDB()) {
        kv::log::info("Connected to the database server");
        return true;
    }
    kv::log::warning("Database server: " + session_->lastError().toStdString());
    return false;
}

void ProgramParts::DisconnectDB()
{
    if (session_)
        session_->DisconnectDB();
}

void ProgramParts::PreparePricePlans()
{
    if (!session_)
        return;
    session_->CollectPricePlans();
    kv::log::info("Price plans read: " + std::to_string(session_->pricePlanCollection().size()));
}

} // namespace kiostar
