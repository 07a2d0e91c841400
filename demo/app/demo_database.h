// The demo's one database object, constructed when the program starts,
// before the main window.
#pragma once
#include "varnel/database.h"

varnel::varnelDatabase& demoDatabase();
