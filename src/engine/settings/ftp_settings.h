#pragma once
// The section "ftp": section-level settings of the FTP gateway.

#include <string>

#include "config/section.h"

// Default listing order: the positions of the choices of the sort-order list.
enum FtpSortOrder { FTP_SORT_ASCENDING = 0, FTP_SORT_DESCENDING = 1 };

// The section-level values.
struct FtpSettings {
    int passive = 0;
    int timeout = 0;
    std::string default_user;
    std::string default_password;
    int sortorder = 0;
    int sortfield = 0;
};

class FtpSection : public Section {
public:
    FtpSection();
    void update() override;

    // 1 = passive data connections (PASV), 0 = PORT.
    int passive_get() const;
    // Seconds for every wait on the control and data connections, between
    // a second and a day.
    int timeout_get() const;
    // Sent to the server when the URL names no user; copies.
    std::string default_user_get() const;
    std::string default_password_get() const;
    // Default listing order (FtpSortOrder) and key (0 unsorted, 1 name,
    // 2 size, 3 date): the positions of the chosen values.
    int sortorder_get() const;
    int sortfield_get() const;

private:
    FtpSettings settings;
};

extern FtpSection* ftp_section;
