#include "drive_core/drive_enumeration_snapshot_store.h"
