// The menus and the heads-up display. Everything shown comes from the
// state documents the game hands to window.ui.receive; the page reads no
// keys, gamepads or touches itself. The game relays its pointer to
// window.ui.pointer, and the page answers with the game's page messages
// through window.ipc.postMessage.
"use strict";

(function () {
  const byId = (id) => document.getElementById(id);

  function post(message) {
    if (window.ipc && typeof window.ipc.postMessage === "function") window.ipc.postMessage(message);
  }

  // Sets an element's text only when it changes, so an unchanged heads-up
  // display repaints nothing.
  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }
  function show(element, visible) {
    if (element.hidden === visible) element.hidden = !visible;
  }
  function setWidth(element, share) {
    // In tenths of a percent, written as the style reads it back.
    const width = Math.round(Math.max(0, Math.min(1, Number(share) || 0)) * 1000) / 10 + "%";
    if (element.style.width !== width) element.style.width = width;
  }
  function toggle(element, name, on) {
    if (element.classList.contains(name) !== on) element.classList.toggle(name, on);
  }

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const number = (value) => (typeof value === "number" && isFinite(value) ? value : null);
  const text = (value) => (typeof value === "string" ? value : "");

  function dollars(value) {
    const n = number(value);
    return n === null ? "$0" : "$" + Math.round(n).toLocaleString("en-US");
  }
  function kilos(value) {
    const n = number(value);
    return (n === null ? 0 : n).toFixed(3) + " kg";
  }
  function count(n, one, many) {
    const c = number(n) || 0;
    return c + " " + (c === 1 ? one : many);
  }
  function lapTime(seconds) {
    const s = number(seconds);
    if (s === null) return "-";
    const minutes = Math.floor(s / 60);
    const rest = s - minutes * 60;
    return minutes + ":" + (rest < 10 ? "0" : "") + rest.toFixed(2);
  }
  function pair(value) {
    return Array.isArray(value) ? [number(value[0]) || 0, number(value[1]) || 0] : [0, 0];
  }

  // ---- What the page keeps between documents ----

  const state = {
    doc: {},
    screen: "",
    focus: 0,      // the focused row of a menu
    rows: [],      // the menu's rows: {element, say} or {element, choice}
    status: null,  // the loading progress
    stuck: null,   // why the maps could not be had
    notice: "",    // a word from the game for the title screen
    alert: null,   // the timer that hides the alert
    unsaved: "",   // why the progress is not being saved, while it is not
    choices: { time: 0, weather: 0 },
  };

  // ---- Menus ----

  const USE_WORDS = {
    dig: "Dig here",
    pick: "Pick up the nugget",
    tray: "Put it in the tray",
    chest: "Put it in the chest",
    untray: "Take one from the tray",
    unchest: "Take one from the chest",
    drop: "Put it down",
    take: "Take the detector",
  };

  function paragraph(content, className) {
    const p = document.createElement("p");
    p.textContent = content;
    if (className) p.className = className;
    return p;
  }

  function item(label, say) {
    const element = document.createElement("div");
    element.className = "item";
    element.textContent = label;
    element.dataset.say = say;
    return { element, say };
  }

  // A row of choices: the time of day or the weather of the map on offer.
  function choice(label, key, options, chosen) {
    const element = document.createElement("div");
    element.className = "choice";
    const name = document.createElement("span");
    name.className = "label";
    name.textContent = label;
    element.appendChild(name);
    const labels = Array.isArray(options) ? options.map(text) : [];
    labels.forEach((optionLabel, index) => {
      const option = document.createElement("span");
      option.className = "option" + (index === chosen ? " chosen" : "");
      option.textContent = optionLabel;
      option.dataset.say = "set " + key + " " + index;
      element.appendChild(option);
    });
    return { element, choice: { key, count: labels.length } };
  }

  // Each menu screen: its title, its text and its rows.
  function menuOf(doc, screen) {
    const map = isObject(doc.map) ? doc.map : null;
    switch (screen) {
      case "title":
        return {
          title: "Tarnwick",
          text: [map ? text(map.title) : "", "Day " + (number(doc.day) || 1) + "   " + dollars(doc.money), state.notice],
          rows: [item("Start", "do start"), item("Quit", "do quit")],
        };
      case "pause": {
        const rows = [item("Resume", "do resume"), item(doc.mode === "laps" ? "Restart the laps" : "Restart", "do restart")];
        if (doc.hub !== true) rows.push(item("Back to the hub", "do hub"));
        rows.push(item("Title screen", "do title"), item("Quit", "do quit"));
        return { title: "Paused", text: [map ? text(map.title) : ""], rows };
      }
      case "offer": {
        const offer = isObject(doc.offer) ? doc.offer : {};
        const lines = [text(offer.about)];
        const facts = [text(offer.kind), text(offer.length)].filter((s) => s !== "").join(", ");
        if (facts) lines.push(facts);
        if (number(offer.best) !== null) lines.push("Best lap " + lapTime(offer.best));
        // A map that isn't here can't be driven: nothing offers to go there.
        const here = offer.built !== false;
        if (!here) lines.push("This map is not here yet.");
        const rows = [];
        if (here) {
          rows.push(choice("Time", "time", doc.times, state.choices.time),
                    choice("Weather", "weather", doc.weathers, state.choices.weather),
                    item("Drive around", "do roam"));
          if (offer.timed === true) rows.push(item("Drive laps", "do laps"));
        }
        rows.push(item("Leave", "do leave"));
        return { title: text(offer.title), text: lines, rows };
      }
      case "shed": {
        const [inChest, chestKilos] = pair(doc.chest);
        return {
          title: "The Shed",
          text: ["Day " + (number(doc.day) || 1) + "   " + dollars(doc.money),
                 "In the chest: " + count(inChest, "nugget", "nuggets") + ", " + kilos(chestKilos)],
          rows: [item("Sleep till morning", "do sleep"), item("Walk", "do walk"), item("Leave", "do leave")],
        };
      }
      case "buyer": {
        const buyer = isObject(doc.buyer) ? doc.buyer : {};
        const lines = [
          "In the tray: " + count(buyer.count, "nugget", "nuggets") + ", " + kilos(buyer.kilos),
          "He pays " + dollars(buyer.pays) + " (" + dollars(buyer.rate) + " a kilogram)",
        ];
        if (isObject(buyer.sold)) {
          lines.push("Sold " + count(buyer.sold.count, "nugget", "nuggets") + ", " + kilos(buyer.sold.kilos) +
                     ", for " + dollars(buyer.sold.paid));
        }
        return {
          title: "Gold Buyer",
          text: lines,
          rows: [item("Sell", "do sell"), item("Walk", "do walk"), item("Leave", "do leave")],
        };
      }
      default:
        return null;
    }
  }

  const BACK = { pause: "do resume", offer: "do leave", shed: "do leave", buyer: "do leave" };

  function showFocus() {
    state.rows.forEach((row, index) => toggle(row.element, "focus", index === state.focus));
  }

  function renderMenu(doc, screen) {
    const menu = menuOf(doc, screen);
    setText(byId("menu-title"), menu.title);
    const body = byId("menu-text");
    body.replaceChildren(...menu.text.filter((line) => line !== "").map((line) => paragraph(line)));
    const rows = byId("menu-rows");
    rows.replaceChildren(...menu.rows.map((row) => row.element));
    state.rows = menu.rows;
    state.focus = Math.max(0, Math.min(state.focus, state.rows.length - 1));
    showFocus();
  }

  function setChoice(key, index) {
    state.choices[key] = index;
    post("set " + key + " " + index);
    renderMenu(state.doc, state.screen);
  }

  function nav(word) {
    const rows = state.rows;
    if (rows.length === 0) return;
    const row = rows[state.focus];
    const step = (by) => {
      state.focus = (state.focus + by + rows.length) % rows.length;
      showFocus();
    };
    switch (word) {
      case "up":
        step(-1);
        break;
      case "down":
        step(1);
        break;
      case "left":
      case "right": {
        const by = word === "left" ? -1 : 1;
        if (row.choice && row.choice.count > 0) {
          const n = row.choice.count;
          setChoice(row.choice.key, (state.choices[row.choice.key] + by + n) % n);
        } else {
          step(by);
        }
        break;
      }
      case "accept":
        if (row.choice && row.choice.count > 0) {
          setChoice(row.choice.key, (state.choices[row.choice.key] + 1) % row.choice.count);
        } else if (row.say) {
          post(row.say);
        }
        break;
      case "back":
        if (BACK[state.screen]) post(BACK[state.screen]);
        break;
      default:
        break;
    }
  }

  // ---- The heads-up display ----

  function renderHud(doc) {
    const [trayCount, trayKilos] = pair(doc.tray);
    setText(byId("money"), dollars(doc.money));
    setText(byId("day"), "Day " + (number(doc.day) || 1));
    setText(byId("tray"), "Tray " + count(trayCount, "nugget", "nuggets") + ", " + kilos(trayKilos));

    const hud = isObject(doc.hud) ? doc.hud : null;
    const afoot = doc.afoot === true;
    show(byId("truck"), hud !== null && !afoot);
    if (hud) {
      setText(byId("speed"), String(number(hud.speed) || 0));
      setText(byId("gear"), text(hud.gear));
      const limit = number(hud.limit);
      setWidth(byId("rpm-bar"), limit ? (number(hud.rpm) || 0) / limit : 0);
      setText(byId("drive"), text(hud.drive));
      toggle(byId("flag-abs"), "on", hud.abs === true);
      toggle(byId("flag-traction"), "on", hud.traction === true);
      toggle(byId("flag-front"), "on", hud.front_locked === true);
      toggle(byId("flag-rear"), "on", hud.rear_locked === true);
      toggle(byId("flag-aired"), "on", hud.aired_down === true);
      toggle(byId("flag-descent"), "on", hud.descent === true);
      setText(byId("pitch"), "Pitch " + (number(hud.pitch) || 0) + "\u00b0");
      setText(byId("roll"), "Roll " + (number(hud.roll) || 0) + "\u00b0");
    }

    show(byId("foot"), afoot);
    if (afoot) {
      const holding = text(doc.holding);
      const hand = number(doc.hand);
      setText(byId("holding"), holding === "nugget" && hand !== null ? "a nugget, " + kilos(hand) : holding || "nothing");
      setText(byId("use"), USE_WORDS[doc.use] || "");
      show(byId("by-truck"), doc.by_truck === true);
      const signal = number(doc.signal);
      show(byId("signal"), signal !== null);
      setWidth(byId("signal-bar"), signal || 0);
    }

    const near = isObject(doc.near) ? doc.near : null;
    show(byId("near"), near !== null);
    if (near) {
      setText(byId("near-title"), text(near.title));
      setText(byId("near-distance"), near.inside === true ? "here" : (number(near.distance) || 0) + " m");
      const turn = "rotate(" + (number(near.bearing) || 0) + "deg)";
      const arrow = byId("near-arrow");
      if (arrow.style.transform !== turn) arrow.style.transform = turn;
      setWidth(byId("near-hold-bar"), number(near.hold) || 0);
      show(byId("near-enter"), near.inside === true);
    }

    const lap = isObject(doc.lap) ? doc.lap : null;
    show(byId("lap"), lap !== null);
    if (lap) {
      setText(byId("lap-count"), String(number(lap.count) || 0));
      setText(byId("lap-time"), lapTime(lap.time));
      setText(byId("lap-last"), lapTime(lap.last) + (lap.last !== null && lap.last_valid === false ? " (not counted)" : ""));
      setText(byId("lap-best"), lapTime(lap.best));
      toggle(byId("lap"), "invalid", lap.valid === false);
    }

    renderChart(doc);
  }

  function renderChart(doc) {
    const chart = isObject(doc.chart) ? doc.chart : null;
    show(byId("chart"), chart !== null);
    if (!chart) return;
    const half = number(chart.half) || 1;
    const picture = byId("chart-picture");
    const file = text(chart.file);
    if (picture.getAttribute("src") !== file) {
      picture.hidden = false;
      picture.setAttribute("src", file);
    }
    const at = (x, z) => [((number(x) || 0) / half + 1) * 50, ((number(z) || 0) / half + 1) * 50];
    const places = Array.isArray(doc.places) ? doc.places : [];
    const holder = byId("chart-places");
    const key = JSON.stringify(places) + half;
    if (holder.dataset.key !== key) {
      holder.dataset.key = key;
      holder.replaceChildren(...places.filter(isObject).map((place) => {
        const dot = document.createElement("div");
        dot.className = "place " + text(place.kind);
        dot.title = text(place.title);
        const [left, top] = at(place.x, place.z);
        dot.style.left = left + "%";
        dot.style.top = top + "%";
        return dot;
      }));
    }
    const you = byId("chart-you");
    const where = isObject(doc.at) ? doc.at : null;
    show(you, where !== null);
    if (where) {
      const [left, top] = at(where.x, where.z);
      you.style.left = left.toFixed(1) + "%";
      you.style.top = top.toFixed(1) + "%";
      you.style.transform = "rotate(" + (number(where.heading) || 0) + "deg)";
    }
  }

  // ---- Loading ----

  function renderLoading(doc) {
    const map = isObject(doc.map) ? doc.map : null;
    setText(byId("loading-title"), map && text(map.title) ? text(map.title) : "Loading");
    setText(byId("loading-about"), map ? text(map.about) : "");
    const status = isObject(state.status) ? state.status : null;
    show(byId("loading-progress"), status !== null && state.stuck === null);
    if (status) {
      setText(byId("loading-what"), text(status.what));
      setText(byId("loading-much"), text(status.much));
      setWidth(byId("loading-fill"), number(status.share) || 0);
    }
    show(byId("loading-stuck"), state.stuck !== null);
    setText(byId("loading-stuck"), state.stuck || "");
  }

  // ---- The screens ----

  const PANELS = ["hud", "menu", "loading", "sleep"];
  const PANEL_OF = { title: "menu", pause: "menu", offer: "menu", shed: "menu", buyer: "menu",
                     drive: "hud", loading: "loading", sleep: "sleep" };

  function render() {
    const doc = state.doc;
    const screen = state.screen;
    const panel = PANEL_OF[screen] || "";
    PANELS.forEach((name) => show(byId(name), name === panel));
    // The alert and the unsaved progress are boxes of the heads-up display
    // while it shows, and float over the other screens.
    const home = panel === "hud" ? byId("hud") : document.body;
    ["alert", "unsaved"].forEach((id) => {
      const box = byId(id);
      if (box.parentElement !== home) home.appendChild(box);
    });
    const unsaved = byId("unsaved");
    setText(unsaved, state.unsaved);
    show(unsaved, state.unsaved !== "");
    if (document.body.dataset.screen !== screen) document.body.dataset.screen = screen;
    if (panel === "menu") renderMenu(doc, screen);
    else if (panel === "hud") renderHud(doc);
    else if (panel === "loading") renderLoading(doc);
    else if (panel === "sleep") setText(byId("sleep-text"), "Sleeping\u2026 Day " + (number(doc.day) || 1));
  }

  function receive(doc) {
    if (!isObject(doc)) return;
    const screen = text(doc.screen);
    if (screen !== state.screen) {
      state.focus = 0;
      state.rows = [];
    }
    state.doc = doc;
    state.screen = screen;
    // Sent once; the title screen keeps showing it.
    if (typeof doc.notice === "string") state.notice = doc.notice;
    if (typeof doc.alert === "string") showAlert(doc.alert);
    // In every document while the saves fail.
    state.unsaved = text(doc.unsaved);
    if (screen === "offer") {
      state.choices.time = number(doc.time) || 0;
      state.choices.weather = number(doc.weather) || 0;
    }
    render();
    if (Array.isArray(doc.nav)) doc.nav.forEach((word) => nav(text(word)));
  }

  // Why something the player asked for did not happen: sent once, shown over
  // whatever screen is up for a while, a newer one in its place.
  const ALERT_MS = 10000;
  function showAlert(words) {
    const element = byId("alert");
    setText(element, words);
    show(element, words !== "");
    clearTimeout(state.alert);
    state.alert = setTimeout(() => show(element, false), ALERT_MS);
  }

  // The pointer as the game relays it, in CSS pixels of the page.
  function pointer(kind, x, y) {
    const target = document.elementFromPoint(Number(x) || 0, Number(y) || 0);
    const sayer = target && target.closest ? target.closest("[data-say]") : null;
    if (kind === "move") {
      const row = sayer ? state.rows.findIndex((r) => r.element === sayer || r.element.contains(sayer)) : -1;
      if (row >= 0 && row !== state.focus) {
        state.focus = row;
        showFocus();
      }
      return;
    }
    if (kind !== "down") return;
    if (sayer && !sayer.closest("[hidden]")) {
      const say = sayer.dataset.say;
      const set = /^set (time|weather) (\d+)$/.exec(say);
      if (set) setChoice(set[1], Number(set[2]));
      else post(say);
    } else if (state.screen === "drive") {
      post("grab");
    }
  }

  // The maps' download: its progress, or null when loading is over.
  function stream(status) {
    state.status = isObject(status) ? status : null;
    if (state.screen === "loading") render();
  }

  function stuck(reason) {
    state.stuck = typeof reason === "string" ? reason : String(reason);
    if (state.screen === "loading") render();
  }

  // A chart whose picture is missing shows its places alone.
  byId("chart-picture").addEventListener("error", (event) => { event.target.hidden = true; });

  window.ui = { receive, pointer, stream, stuck };
  window.addEventListener("error", (event) => post("log page: " + event.message));
  post("hello");
})();
