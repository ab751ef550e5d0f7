// The renderer's size-dependent targets: made together for one render and
// output size (and kind of water), and let go before new ones are made.

#include <utility>

#include "renderer_state.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/memory.h"

namespace tarnwick::render {

namespace {

// Both history textures share this format, and the screen GI and post steps of make_targets bind
// the same pair.
constexpr WGPUTextureFormat HISTORY_FORMAT = WGPUTextureFormat_RGBA16Float;

}  // namespace

// Takes the targets as a parameter because make_targets calls it while the new set is still a
// local and `targets` is empty. The result only borrows: it holds views and the address of
// `t.gbuffer`, so it has to be used before `t` is moved or destroyed.
lighting::DeferredInputs Renderer::State::deferred_inputs(const Targets& t) const {
  lighting::DeferredInputs inputs;
  inputs.gbuffer = &t.gbuffer;
  inputs.gi_diffuse = {t.gi.diffuse[0].view.get(), t.gi.diffuse[1].view.get()};
  inputs.gi_reflections = {t.gi.reflections[0].view.get(), t.gi.reflections[1].view.get()};
  inputs.hdr = t.hdr.view.get();
  inputs.sun_shadows = shadows.uniform.get();
  inputs.sun_shadow_maps = shadows.array_view.get();
  inputs.sun_shadow_sampler = shadows.sampler.get();
  inputs.lights = scene.lights.get();
  inputs.clouds = {t.clouds.screen[0].view.get(), t.clouds.screen[1].view.get()};
  inputs.tiles = t.tiles.buffer.get();
  inputs.light_shadows = light_shadows.view.get();
  return inputs;
}

// With no targets it returns before the queue wait, so a first make_targets pays nothing here.
void Renderer::State::release_targets(const gpu::GpuContext& context) {
  if (!targets) return;
  targets.reset();
  // The library frees them once the work submitted with them is done.
  if (auto waited = webgpu::wait_for_queue(context.gpu()); !waited) {
    // A failed wait is only logged: the targets are already reset by then, and the caller goes on
    // to make new ones.
    log::warn(RENDERER_LOG_TARGET, "the frame targets let go: {}", waited.error().message);
  }
}

// Builds the whole set in a local and moves it into `targets` at the end. The order matters, since
// later pieces bind views of earlier ones. `post` has to hold a value, as it is dereferenced
// without a test.
void Renderer::State::make_targets(const gpu::GpuContext& context, const frame::TargetsKey& key) {
  const std::uint32_t w = key.render_width;
  const std::uint32_t h = key.render_height;
  // The old targets go first: a resize never holds both.
  release_targets(context);
  Targets t;
  t.key = key;
  memory::Scope counted(context, "raster", "targets");
  t.visibility = vg::raster::visibility_targets(context, raster, w, h);
  t.hzb = vg::hzb::build(context, hzb, t.visibility);
  counted.move_to("gbuffer", "targets");
  t.gbuffer = gbuffer::create_targets(context, w, h);
  counted.move_to("lighting", "targets");
  t.hdr = gpu::storage_texture(context, "hdr", w, h, HDR_FORMAT, WGPUTextureUsage_RenderAttachment);
  counted.move_to("cull", "targets");
  // Made again with every set because it binds the depth chain of `t.hzb`, which was just built
  // for this size.
  t.main_scene_group = vg::culling::scene_bind_group(cull, context, slots.buffer(), bindings, t.hzb.chain, bands);
  t.main_raster_groups = vg::raster::bind_groups(raster, context, slots.buffer(), bindings, main_cull, masked, bands);
  counted.move_to("resolve", "targets");
  t.resolve = vg::resolve::targets(resolve, context, frame, scene, t.visibility, main_cull, t.gbuffer);
  counted.move_to("post", "history");
  // The histories take the output size, the other textures made here the render size: rendering
  // 1280x720 for a 1920x1080 output gives a 1280x720 `hdr` and 1920x1080 histories.
  t.taa_history[0] = gpu::storage_texture(context, "taa history 0", key.output_width, key.output_height, HISTORY_FORMAT);
  t.taa_history[1] = gpu::storage_texture(context, "taa history 1", key.output_width, key.output_height, HISTORY_FORMAT);
  // Screen-GI group c reads what the previous frame's post wrote: history 1 - c.
  counted.move_to("screen gi", "targets");
  t.gi = gi::screen::create_targets(gi_screen, context, w, h, settings.probe_rays, t.gbuffer,
                                    {t.taa_history[1].view.get(), t.taa_history[0].view.get()});
  counted.move_to("clouds", "targets");
  t.clouds = clouds::create_targets(clouds, context, w, h, t.gbuffer.depth.view);
  counted.move_to("lighting", "tiles");
  t.tiles = lighting::create_light_tiles(context, light_tiles, t.gbuffer.depth.view, scene.lights, w, h);
  // Has to follow the GI, cloud and tile steps: deferred_inputs reads their views out of `t`.
  t.deferred = lighting::create_deferred_bind_groups(context, deferred, deferred_inputs(t));
  counted.move_to("water", "targets");
  // Without water `t.water` stays empty, and color(), depth() and motion() fall back to `hdr` and
  // the gbuffer.
  if (key.water != frame::WaterKind::None) {
    t.water = ocean::surface::create_targets(context, w, h, key.water == frame::WaterKind::Ocean);
  } else {
    context.memory->forget("water", "targets");
  }
  counted.move_to("particles", "targets");
  // Comes after the water is settled, because depth() picks the water's scene depth when there is
  // one. The gbuffer's own depth is passed as well.
  t.particles = particles::create_targets(particles, context, w, h, t.depth().view, t.gbuffer.depth.view,
                                          t.gbuffer.normal.view);
  counted.move_to("post", "targets");
  t.post = post::make_targets(*post, context, frame, t.color().view, t.depth().view, t.motion().view,
                              t.particles.reactive.view, {&t.taa_history[0], &t.taa_history[1]}, w, h,
                              key.output_width, key.output_height);
  // The new histories hold no earlier frame, so the frame history restarts with them. The
  // generation goes up once per set made.
  targets = std::move(t);
  history.restart();
  ++targets_generation;
}

}  // namespace tarnwick::render
