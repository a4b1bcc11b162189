#include "engine/settings/ftp_settings.h"

#include "config/field_binding.h"
#include "engine/settings/general.h"

FtpSection* ftp_section = NULL;

namespace {

const FieldTable<FtpSettings> FTP_GLOBALS = {
    bind<&FtpSettings::passive>("passive", BOOL),
    bind<&FtpSettings::timeout>("timeout", INT),
    bind<&FtpSettings::default_user>("default_user", STRING),
    bind<&FtpSettings::default_password>("default_password", STRING),
    bind<&FtpSettings::sortorder>("sortorder", STRING_SELECT_ONE),
    bind<&FtpSettings::sortfield>("sortfield", STRING_SELECT_ONE),
};

}  // namespace

FtpSection::FtpSection() : Section("ftp", SECTION_RWLOCK, section_layout(FTP_GLOBALS)) { update_under_write_lock(); }

void FtpSection::update() { fields_read(FTP_GLOBALS, globals, &settings); }

int FtpSection::passive_get() const { return atomic_read(&settings.passive); }

int FtpSection::timeout_get() const { return timeout_clamp(atomic_read(&settings.timeout)); }

std::string FtpSection::default_user_get() const { return atomic_read(&settings.default_user); }

std::string FtpSection::default_password_get() const { return atomic_read(&settings.default_password); }

int FtpSection::sortorder_get() const { return atomic_read(&settings.sortorder); }

int FtpSection::sortfield_get() const { return atomic_read(&settings.sortfield); }
