#include "tarnwick/game/actor.h"

#include <algorithm>

#include "tarnwick/base/excerpt.h"

namespace tarnwick::game::actor {

namespace {

constexpr std::string_view KIND_WORDS[] = {"bool", "int", "float", "text", "vec3"};
constexpr std::string_view RESERVED_PROPERTY_NAMES[] = {"yaw", "walk", "vars", "entity", "position", "instances"};

constexpr const char* COLLIDER_USAGE =
    "expected `collider box SX SY SZ` or `collider capsule RADIUS HEIGHT`, then optionally `at X Y Z`, then "
    "`sensor` or `dynamic MASS`";

using Words = std::span<const std::string_view>;

std::string size_message(float value) {
  return fmt::format("a collider's size must be above 0, not {}", text::format_number(value));
}

// A bounded number that must be above 0, for collider sizes.
Expected<float, std::string> read_size(std::string_view word) {
  auto n = text::parse_bounded_number(word);
  if (!n) return n;
  if (*n <= 0.0f) return unexpected(size_message(*n));
  return n;
}

Expected<ColliderSpec, std::string> read_collider(Words words) {
  ColliderSpec spec;
  Words rest;
  if (words.size() >= 4 && words[0] == "box") {
    float size[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
      auto n = read_size(words[1 + i]);
      if (!n) return unexpected(n.error());
      size[i] = *n;
    }
    spec.shape = BoxShape{size[0], size[1], size[2]};
    rest = words.subspan(4);
  } else if (words.size() >= 3 && words[0] == "capsule") {
    auto radius = read_size(words[1]);
    if (!radius) return unexpected(radius.error());
    auto height = read_size(words[2]);
    if (!height) return unexpected(height.error());
    if (*height < 2.0f * *radius) {
      return unexpected(fmt::format("a capsule's height must be at least twice its radius, not {} and {}",
                                    text::format_number(*radius), text::format_number(*height)));
    }
    spec.shape = CapsuleShape{*radius, *height};
    rest = words.subspan(3);
  } else {
    return unexpected(std::string(COLLIDER_USAGE));
  }
  if (rest.size() >= 4 && rest[0] == "at") {
    for (std::size_t i = 0; i < 3; ++i) {
      auto n = text::parse_bounded_number(rest[1 + i]);
      if (!n) return unexpected(n.error());
      spec.at[i] = *n;
    }
    rest = rest.subspan(4);
  }
  if (rest.empty()) {
    spec.body = PlainBody{};
  } else if (rest.size() == 1 && rest[0] == "sensor") {
    spec.body = SensorBody{};
  } else if (rest.size() == 2 && rest[0] == "dynamic") {
    auto mass = text::parse_bounded_number(rest[1]);
    if (!mass) return unexpected(mass.error());
    if (*mass <= 0.0f)
      return unexpected(fmt::format("a collider's mass must be above 0, not {}", text::format_number(*mass)));
    spec.body = DynamicBody{*mass};
  } else {
    return unexpected(std::string(COLLIDER_USAGE));
  }
  return spec;
}

Expected<ActorMesh, std::string> read_mesh(Words words) {
  ActorMesh mesh;
  mesh.path = std::string(words[0]);
  for (const std::string_view word : words.subspan(1)) {
    if (word.starts_with("yaw=")) {
      auto yaw = text::parse_number(word.substr(4));
      if (!yaw) return unexpected(yaw.error());
      mesh.yaw = *yaw;
    } else if (word.starts_with("part=")) {
      if (word.size() == 5) return unexpected(std::string("`part=` needs a name"));
      mesh.part = std::string(word.substr(5));
    } else {
      auto scale = text::parse_number(word);
      if (!scale) return unexpected(scale.error());
      mesh.scale = *scale;
    }
  }
  if (mesh.scale <= 0.0f) {
    return unexpected(fmt::format("a mesh's scale must be above 0, not {}", text::format_number(mesh.scale)));
  }
  return mesh;
}

}  // namespace

std::string_view kind_word(PropertyKind kind) { return KIND_WORDS[static_cast<std::size_t>(kind)]; }

std::optional<PropertyKind> kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(KIND_WORDS); ++i) {
    if (KIND_WORDS[i] == word) return static_cast<PropertyKind>(i);
  }
  return std::nullopt;
}

Expected<KeptValue, std::string> parse_property_value(PropertyKind kind, Words words) {
  const std::size_t wanted = kind == PropertyKind::Vec3 ? 3 : 1;
  if (words.size() != wanted) {
    return unexpected(fmt::format("a {} takes {} value{}, not {}", kind_word(kind), wanted,
                                  kind == PropertyKind::Vec3 ? "s" : "", words.size()));
  }
  const std::string_view word = words[0];
  switch (kind) {
    case PropertyKind::Bool:
      if (word == "true") return KeptValue::boolean(true);
      if (word == "false") return KeptValue::boolean(false);
      return unexpected(fmt::format("a bool is true or false, not `{}`", excerpt(word)));
    case PropertyKind::Int:
      if (auto n = text::read_signed(word)) return KeptValue::integer(*n);
      return unexpected(fmt::format("`{}` is not a whole number", excerpt(word)));
    case PropertyKind::Float: {
      auto n = text::parse_number(word);
      if (!n) return unexpected(n.error());
      return KeptValue::float64(static_cast<double>(*n));
    }
    case PropertyKind::Text:
      return KeptValue::string(word);
    case PropertyKind::Vec3: {
      std::array<float, 3> v{};
      for (std::size_t i = 0; i < 3; ++i) {
        auto n = text::parse_number(words[i]);
        if (!n) return unexpected(n.error());
        v[i] = *n;
      }
      return KeptValue::vec3(v);
    }
  }
  return unexpected(std::string("an unknown kind of property"));
}

Expected<KeptValue, std::string> parse_property_text(PropertyKind kind, std::string_view value) {
  std::vector<std::string_view> words;
  if (kind == PropertyKind::Vec3) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) {
        words.push_back(value.substr(start));
        break;
      }
      words.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
  } else {
    words.push_back(value);
  }
  return parse_property_value(kind, words);
}

Expected<ActorFile, FileError> parse(std::string_view text) {
  ActorFile file;
  bool have_name = false;
  const auto lines = text::split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    auto line = text::line_words(index, lines[index]);
    if (!line) continue;
    const std::uint64_t number = line->number;
    const auto fail = [number](std::string message) {
      return Expected<ActorFile, FileError>(unexpected(FileError{number, std::move(message)}));
    };
    const Words words = line->words;
    const std::string_view keyword = words[0];
    const auto twice = [&] { return fail(fmt::format("`{}` is given twice", keyword)); };

    if (keyword == "name") {
      if (words.size() != 2) return fail("expected `name NAME`");
      if (have_name) return twice();
      if (!text::is_name(words[1])) {
        return fail(fmt::format("`{}` can't be a name: use letters, digits and _", excerpt(words[1])));
      }
      file.name = std::string(words[1]);
      have_name = true;
    } else if (keyword == "mesh") {
      if (words.size() < 2 || words.size() > 5) return fail("expected `mesh PATH [SCALE] [part=NAME] [yaw=DEGREES]`");
      if (file.mesh) return twice();
      auto mesh = read_mesh(words.subspan(1));
      if (!mesh) return fail(mesh.error());
      file.mesh = std::move(*mesh);
    } else if (keyword == "script" || keyword == "animation") {
      auto& slot = keyword == "script" ? file.script : file.animation;
      if (words.size() != 2) return fail(fmt::format("expected `{} PATH`", keyword));
      if (slot) return twice();
      slot = std::string(words[1]);
    } else if (keyword == "property") {
      if (words.size() < 4) return fail("expected `property NAME KIND VALUE`");
      const std::string_view name = words[1];
      const bool reserved = std::find(std::begin(RESERVED_PROPERTY_NAMES), std::end(RESERVED_PROPERTY_NAMES),
                                      name) != std::end(RESERVED_PROPERTY_NAMES);
      if (!text::is_name(name) || reserved) return fail(fmt::format("`{}` can't be a property's name", excerpt(name)));
      const bool repeated = std::any_of(file.properties.begin(), file.properties.end(),
                                        [&](const ActorProperty& p) { return p.name == name; });
      if (repeated) return fail(fmt::format("property `{}` is given twice", excerpt(name)));
      const auto kind = kind_from_word(words[2]);
      if (!kind) {
        return fail(fmt::format("`{}` is not a kind of property: use bool, int, float, text or vec3", excerpt(words[2])));
      }
      auto value = parse_property_value(*kind, words.subspan(3));
      if (!value) return fail(fmt::format("property `{}`: {}", excerpt(name), value.error()));
      file.properties.push_back({std::string(name), *kind, std::move(*value)});
    } else if (keyword == "camera") {
      if (words.size() != 4) return fail("expected `camera X Y Z`");
      if (file.camera) return twice();
      std::array<float, 3> camera{};
      for (std::size_t i = 0; i < 3; ++i) {
        auto n = text::parse_number(words[1 + i]);
        if (!n) return fail(n.error());
        camera[i] = *n;
      }
      file.camera = camera;
    } else if (keyword == "collider") {
      if (file.collider) return twice();
      auto collider = read_collider(words.subspan(1));
      if (!collider) return fail(collider.error());
      file.collider = std::move(*collider);
    } else if (keyword == "character") {
      if (words.size() != 3) return fail("expected `character RADIUS HEIGHT`");
      if (file.character) return twice();
      auto radius = text::parse_bounded_number(words[1]);
      if (!radius) return fail(radius.error());
      auto height = text::parse_bounded_number(words[2]);
      if (!height) return fail(height.error());
      if (*radius <= 0.0f || *height < 2.0f * *radius) {
        return fail(fmt::format("a character needs a radius above 0 and a height of at least twice it, not {} and {}",
                                text::format_number(*radius), text::format_number(*height)));
      }
      file.character = Character{*radius, *height};
    } else if (keyword == "vehicle") {
      if (file.vehicle) return twice();
      const bool fits = words.size() == 2 || (words.size() == 3 && words[2] == "manual");
      if (!fits) return fail("expected `vehicle PATH [manual]`");
      file.vehicle = VehicleRef{std::string(words[1]), words.size() == 3};
    } else if (keyword == "carried") {
      if (words.size() != 1) return fail("expected `carried nothing after it`");
      file.carried = true;
    } else {
      return fail(fmt::format(
          "unknown line `{}`: an actor file has name, mesh, script, property, camera, collider, character, "
          "animation and vehicle lines",
          excerpt(keyword)));
    }
  }
  const auto whole = [](const char* message) {
    return Expected<ActorFile, FileError>(unexpected(FileError{1, message}));
  };
  if (!have_name) return whole("an actor file needs a `name` line");
  if (file.collider && file.character) return whole("an actor is a collider or a character, not both");
  if (file.vehicle && (file.collider || file.character)) {
    return whole("a vehicle has its own body: it takes no collider or character");
  }
  if (file.vehicle && file.animation) return whole("a vehicle is not animated");
  return file;
}

}  // namespace tarnwick::game::actor
