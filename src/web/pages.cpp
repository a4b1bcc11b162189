// The page table of the web interface, in its fixed order. The status
// pages (connections, DNS cache, headers, log, cache, pool, prefetch queue,
// statistics, URL blacklists) come with a later part of the interface;
// until then their rows show the menu alone.

#include "web/config_pages.h"
#include "web/interface.h"

const InterfacePage pages[] = {
    {"/connections", NULL},
    {"/dnscache", NULL},
    {"/headers", NULL},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", NULL},
    {"/cache", NULL},
    {"/pool", NULL},
    {"/prefetch", NULL},
    {"/stats", NULL},
    {"/urlbl", NULL},
    {NULL, NULL},
};
