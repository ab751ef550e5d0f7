// Which instances sway in the wind, and how far the wind can carry anything
// of them: the cull grows its spheres by that much in views through a camera.
// Include-only, after "common/scene.wgsl"; an includer declares nothing for it.

// Turned false for a scene in which nothing sways, which then pays nothing.
const SWAYING: bool = true;

// Farthest a blade's bend carries a point, as a share of its height (a bend
// through the largest angle moves it 0.641 of its height).
const GRASS_REACH: f32 = 0.65;
// A tree's offset never exceeds TREE_REACH x height + TREE_REACH_BASE (mesh
// units, scaled with the instance).
const TREE_REACH: f32 = 0.1;
const TREE_REACH_BASE: f32 = 0.6;

fn instance_sways(instance: Instance) -> bool {
    return SWAYING && sways(instance);
}

fn instance_tree(instance: Instance) -> bool {
    return is_tree(instance);
}

fn instance_flutters(instance: Instance) -> bool {
    return flutters(instance);
}

// How much a sphere of the instance at height `centre_y` with this radius,
// in the mesh's units, grows to hold what the wind can do to it.
fn sway_reach(instance: Instance, centre_y: f32, radius: f32, view_sways: bool) -> f32 {
    if !view_sways || !instance_sways(instance) {
        return 0.0;
    }
    let top = max(centre_y + radius, 0.0);
    if instance_tree(instance) {
        return TREE_REACH * top + TREE_REACH_BASE;
    }
    return GRASS_REACH * top;
}
