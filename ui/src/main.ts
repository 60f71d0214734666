// Starts the page: fonts and look, the page state (bootstrap and the core's events), the frame.
import '@fontsource/figtree/latin-400.css';
import '@fontsource/figtree/latin-500.css';
import '@fontsource/figtree/latin-600.css';
import '@fontsource/figtree/latin-700.css';
import '@fontsource/bricolage-grotesque/latin-700.css';
import '@fontsource/bricolage-grotesque/latin-800.css';
import '@fontsource/jetbrains-mono/latin-500.css';
import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { PageState } from './lib/page.svelte';

const page = new PageState();
void page.start();

const target = document.getElementById('app');
if (target) mount(App, { target, props: { page } });
