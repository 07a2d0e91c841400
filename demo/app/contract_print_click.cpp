// The Contract tab's Print button.
#include "app/varnel_form.h"

void TVarnelForm::c_printClick() {
  if (contractCursor.getOid() == 0) return;
}
