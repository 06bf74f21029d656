// The page's entry: the language first, then the root, already in it.
import { render } from 'preact';
import { AppRoot } from './controller/AppRoot';
import { initLanguage } from './core/language';
import './ui/base.css';
import './ui/app.css';

void initLanguage().finally(() => render(<AppRoot />, document.getElementById('root')!));
