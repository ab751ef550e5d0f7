// Which emitter slot a workgroup of the spawn, update, light or collide
// dispatch belongs to: each slot owns a run of workgroups from its first,
// as the plan and finish steps laid them out.
// Include-only, after "particles/common.wgsl"; the includer declares `sim`
// and `states` (read_write).

var<workgroup> chosen_slot: u32;

// Lane 0 finds the slot, every lane gets it; MAX_EMITTERS when the
// workgroup belongs to none.
fn slot_of_group(group: u32, lane: u32, kind: u32) -> u32 {
    if (lane == 0u) {
        var found = MAX_EMITTERS;
        for (var e = 0u; e < MAX_EMITTERS; e++) {
            var start: u32;
            var count: u32;
            if (kind == 0u) {
                start = states[e].spawn_start;
                count = states[e].spawn_count;
            } else if (kind == 1u) {
                start = states[e].update_start;
                count = states[e].update_count;
            } else {
                start = states[e].light_start;
                count = atomicLoad(&states[e].alive[1u - sim.parity]);
            }
            // Starts never fall: past the group, no later slot holds it.
            if (start > group) {
                break;
            }
            if (start + groups_of(count) > group) {
                found = e;
            }
        }
        chosen_slot = found;
    }
    return workgroupUniformLoad(&chosen_slot);
}

fn spawn_slot(group: u32, lane: u32) -> u32 {
    return slot_of_group(group, lane, 0u);
}

fn update_slot(group: u32, lane: u32) -> u32 {
    return slot_of_group(group, lane, 1u);
}

// The light and collide dispatches, over the alive lists written this frame.
fn light_slot(group: u32, lane: u32) -> u32 {
    return slot_of_group(group, lane, 2u);
}
