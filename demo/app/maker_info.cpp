/*
 * Reads the maker's details from the application's settings store. Each key that is unset falls
 * back to the built-in default passed with it.
 */
#include "app/maker_info.h"

#include <QSettings>

makerInfo makerInfo::load() {
  QSettings settings(QStringLiteral("Varnel"), QStringLiteral("Varnel Demo"));
  settings.beginGroup(QStringLiteral("maker"));
  makerInfo m;
  // Keys are read inside the group opened above, so this one is stored as maker/contactEmail.
  m.contactEmail = settings.value(QStringLiteral("contactEmail"), QStringLiteral("contact@example.com")).toString();
  m.infoEmail = settings.value(QStringLiteral("infoEmail"), QStringLiteral("info@example.com")).toString();
  m.website = settings.value(QStringLiteral("website"), QStringLiteral("https://www.example.org/")).toString();
  m.webDomain = settings.value(QStringLiteral("webDomain"), QStringLiteral("www.example.org")).toString();
  m.notice = settings.value(QStringLiteral("notice"),
                            QStringLiteral("Copyright (C) Varnel Technology Company. All rights reserved."))
                 .toString();
  // With no stored value the logo path is empty.
  m.logo = settings.value(QStringLiteral("logo"), QString()).toString();
  return m;
}
