// What every screen of the page shares besides the state record: the banner
// of the connections side and the redraw and refresh entry points. app.js
// installs the drawing functions when the page starts, so the screens reach
// them through here and none of them imports app.js.
import { state } from './state.js';

let drawing = {
  render: () => {},
  drawModal: () => {},
  refresh: async () => {},
};

export function installScreen(functions) {
  drawing = { ...drawing, ...functions };
}

export function setBanner(text, kind = '') {
  state.banner = text;
  state.bannerKind = kind;
}

export const render = () => drawing.render();
export const drawModal = () => drawing.drawModal();
export const refresh = (forced = true) => drawing.refresh(forced);
