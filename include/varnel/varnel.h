// Umbrella header of the Varnel engine.
#pragma once

#include "varnel/assert.h"
#include "varnel/class.h"
#include "varnel/database.h"
#include "varnel/error.h"
#include "varnel/file_layout.h"
#include "varnel/symbol_table.h"
#include "varnel/table_definition.h"
