// The coverage table: the weather map's red channel counted into 256 bins
// and accumulated into the share of the map at or below each value. The
// bins are counted once, from zeroed memory.

@group(0) @binding(0) var weather_in: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> bins: array<atomic<u32>, 256>;
@group(0) @binding(2) var<storage, read_write> cdf: array<f32, 256>;

@compute @workgroup_size(8, 8)
fn histogram(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(weather_in);
    if (any(id.xy >= size)) {
        return;
    }
    let red = textureLoad(weather_in, id.xy, 0).r;
    atomicAdd(&bins[min(u32(floor(red * 255.0 + 0.5)), 255u)], 1u);
}

@compute @workgroup_size(1)
fn accumulate() {
    let size = textureDimensions(weather_in);
    let total = f32(size.x * size.y);
    var running = 0u;
    for (var i = 0u; i < 256u; i++) {
        running += atomicLoad(&bins[i]);
        cdf[i] = f32(running) / total;
    }
}
