// The stub templates assembled from ReStubTemplates.S: for each kind named
// here, ReStubBody_<KIND> .. ReStubBodyEnd_<KIND> holds the 32-bit template,
// ReStubRefs_<KIND> its reference list (ended by RE_SREF_END) and
// ReStubRolls_<KIND> the body offsets of its roll points (ended by all ones).
// The build checks every template against its kind's row (ReStubKinds.h).
#pragma once

#define RE_STUB_TEMPLATE_LIST(X) \
    X(UNSAFE16) \
    X(SYSSEG3VEC) \
    X(FMCVEC) \
    X(JMPIB2M)
