// Entry of the page: the bridge for browser mode, the style sheet and the
// connections screen.
import './style.css';
import { installHttpBridge } from './transport.js';
import { start } from './app.js';

installHttpBridge(window);
start(document);
