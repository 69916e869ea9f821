#include "quil_base/objects/object_type.h"

namespace quil_base::objects {

std::string_view ObjectTypeCode::name() const {
  switch (v_) {
    case Device: return "Device";
    case People: return "People";
    case SimpleGroup: return "SimpleGroup";
    case Org: return "Org";
    case AppGroup: return "AppGroup";
    case UnionAccount: return "UnionAccount";
    case Chunk: return "Chunk";
    case File: return "File";
    case Dir: return "Dir";
    case Diff: return "Diff";
    case ProofOfService: return "ProofOfService";
    case Tx: return "Tx";
    case Action: return "Action";
    case ObjectMap: return "ObjectMap";
    case Contract: return "Contract";
    case Custom: return "Custom";
  }
  return "Custom";
}

}  // namespace quil_base::objects
