// Skinning's shared sentinel: `Instance.bones` of an instance that no
// posed skin moves.
// Include-only; an includer declares nothing for it.

const NO_BONES: u32 = 0xffffffffu;
