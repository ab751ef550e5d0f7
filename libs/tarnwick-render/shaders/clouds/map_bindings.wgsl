// Group 0 of the cloud map passes ("clouds"): the noise, its sampler, the
// pass's output and the coverage table.
// Include-only.

@group(0) @binding(0) var shape_noise: texture_3d<f32>;
@group(0) @binding(1) var detail_noise: texture_3d<f32>;
@group(0) @binding(2) var weather_map: texture_2d<f32>;
@group(0) @binding(3) var noise_sampler: sampler;
@group(0) @binding(4) var map_output: texture_storage_2d<rgba16float, write>;
@group(0) @binding(5) var<storage, read> coverage_cdf: array<f32, 256>;
