// The maker's information shown by the demo. Settings (QSettings, organisation
// "Varnel", application "Varnel Demo", group "maker") with defaults on the
// reserved example domains.
#pragma once
#include <QString>

struct makerInfo {
  QString contactEmail;  // the About box's e-mail link
  QString infoEmail;     // named in the farewell and final query guide lines
  QString website;       // the About box's web link
  QString webDomain;     // the small line under the logo
  QString notice;        // one line on the About box
  QString logo;          // path of a picture; empty: the built-in logo

  static makerInfo load();
};
