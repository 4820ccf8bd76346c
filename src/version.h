// This program's version: printed by -v, carried in every record, compared by the doctor.
#ifndef LANTERNFALL_VERSION_H_
#define LANTERNFALL_VERSION_H_

namespace lanternfall {

inline constexpr char kVersion[] = "1.4.0";

}  // namespace lanternfall

#endif  // LANTERNFALL_VERSION_H_
