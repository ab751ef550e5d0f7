// Cut-out coverage: whether a material's colour map is solid (alpha at least
// 0.5) at a coordinate, at the whole mip level the coordinate's change per
// pixel asks for, so that each level's kept coverage is what the test sees.
// Include-only, with "common/scene.wgsl"; group 2 "masked raster".

@group(2) @binding(0) var<storage, read> materials: array<Material>;
@group(2) @binding(1) var base_colors: texture_2d_array<f32>;
@group(2) @binding(2) var middle_colors: texture_2d_array<f32>;
@group(2) @binding(3) var top_colors: texture_2d_array<f32>;
@group(2) @binding(4) var material_sampler: sampler;

fn cutout_level(edge: u32, levels: u32, s: f32) -> f32 {
    let lod = 0.5 * log2(max(s * f32(edge) * f32(edge), 1e-12));
    return clamp(floor(lod + 0.5), 0.0, f32(levels - 1u));
}

// `s`: the larger squared length of the coordinate's change per pixel in x and y.
fn surface_solid(material_index: u32, uv: vec2f, s: f32) -> bool {
    let material = materials[material_index];
    let layer = material.texture_slot;
    var alpha = 1.0;
    if material.texture_tier == TIER_TOP {
        let level = cutout_level(textureDimensions(top_colors).x, textureNumLevels(top_colors), s);
        alpha = textureSampleLevel(top_colors, material_sampler, uv, layer, level).a;
    } else if material.texture_tier == TIER_MIDDLE {
        let level = cutout_level(textureDimensions(middle_colors).x, textureNumLevels(middle_colors), s);
        alpha = textureSampleLevel(middle_colors, material_sampler, uv, layer, level).a;
    } else {
        let level = cutout_level(textureDimensions(base_colors).x, textureNumLevels(base_colors), s);
        alpha = textureSampleLevel(base_colors, material_sampler, uv, layer, level).a;
    }
    return alpha >= 0.5;
}

// The corner's texture coordinate as the material lays it.
fn material_uv(instance: Instance, cluster: Cluster, local: u32) -> vec2f {
    let material = materials[instance_material(instance)];
    return decode_uv(instance, load_vertex(cluster, local)) * material.uv_scale;
}
