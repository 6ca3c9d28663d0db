// Varnel/filesystem/xattr_policy.h
//
// How a write of an extended attribute treats an existing value. The errors and the handling of
// each case belong to the extended-attribute operations of the file-system core.

#ifndef VARNEL_FILESYSTEM_XATTR_POLICY_H_
#define VARNEL_FILESYSTEM_XATTR_POLICY_H_

namespace varnel {

// The cases, in this order. The fourth is `remove` because `delete` is a C++ keyword.
enum class XattrPolicy {
  alwaysSet,    // create or replace
  mustCreate,   // create only; an existing attribute is an error
  mustReplace,  // replace only; a missing attribute is an error
  remove,       // remove the attribute
};

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_XATTR_POLICY_H_
