// Umbrella header of the Varnel engine.
#pragma once

#include "varnel/array.h"
#include "varnel/assert.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/database.h"
#include "varnel/error.h"
#include "varnel/file_layout.h"
#include "varnel/index.h"
#include "varnel/query.h"
#include "varnel/symbol_table.h"
