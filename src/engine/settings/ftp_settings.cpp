#include "engine/settings/ftp_settings.h"

#include "engine/settings/general.h"

FtpSection* ftp_section = NULL;

namespace {

constexpr size_t FTP_PASSIVE = 0;
constexpr size_t FTP_TIMEOUT = 1;
constexpr size_t FTP_DEFAULT_USER = 2;
constexpr size_t FTP_DEFAULT_PASSWORD = 3;
constexpr size_t FTP_SORTORDER = 4;
constexpr size_t FTP_SORTFIELD = 5;

SectionLayout ftp_layout() {
    return SectionLayout{{BOOL, INT, STRING, STRING, STRING_SELECT_ONE, STRING_SELECT_ONE}, {}};
}

}  // namespace

FtpSection::FtpSection() : Section("ftp", SECTION_RWLOCK, ftp_layout()) { update_locked(); }

int FtpSection::passive_get() const { return atomic_read(&globals[FTP_PASSIVE].int_value); }

int FtpSection::timeout_get() const { return timeout_clamp(atomic_read(&globals[FTP_TIMEOUT].int_value)); }

std::string FtpSection::default_user_get() const { return atomic_read(&globals[FTP_DEFAULT_USER].value); }

std::string FtpSection::default_password_get() const { return atomic_read(&globals[FTP_DEFAULT_PASSWORD].value); }

int FtpSection::sortorder_get() const { return atomic_read(&globals[FTP_SORTORDER].int_value); }

int FtpSection::sortfield_get() const { return atomic_read(&globals[FTP_SORTFIELD].int_value); }
