// The page's root: owns the controller for the page's lifetime and picks
// what is drawn.
import { useEffect, useState } from 'preact/hooks';
import { setLanguageChoice } from '../core/language';
import { Home } from '../ui/Home';
import { useLanguage, useObservable } from '../ui/hooks';
import { LanguageSheet } from '../ui/LanguageSheet';
import { UpdateRequired } from '../ui/UpdateRequired';
import { Controller } from './controller';

export function AppRoot() {
  const [c] = useState(() => new Controller());
  useEffect(() => {
    c.start();
    return () => c.stop();
  }, [c]);
  useObservable(c);
  const { choice } = useLanguage();
  if (c.updateRequired) return <UpdateRequired c={c} />;
  return (
    <>
      <Home c={c} choice={choice} />
      {c.languageSheetOpen && (
        <LanguageSheet choice={choice} onSelect={setLanguageChoice} onClose={() => c.setLanguageSheet(false)} />
      )}
    </>
  );
}
