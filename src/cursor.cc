#include "cursor.h"

namespace lanternfall {

// TODO(cursor adaptation): placeholders until the adaptation lands.
void buildCursorEventMap() {}
bool normalizeCursorPayload(json::Object&) { return true; }

}  // namespace lanternfall
